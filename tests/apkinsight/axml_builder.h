// Builders of compiled XML documents, chunk by chunk, for the apkinsight tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "axml.h"

namespace nimbix::apkinsight {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits of value, low byte first, and silently drops anything higher. A count
// above 65535 passed here would wrap.
inline void Put16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}
inline void Put32(Bytes* out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}
// Overwrites four bytes in place, low byte first. The vector never grows, so at + 4 must not
// exceed its size, and enclosing chunk sizes stay as they were, which lets a test damage a single
// field.
inline void Set32(Bytes* out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The size field is computed, 8 bytes of common header plus both parts, but header_size is written
// as given. To be consistent it must equal 8 + header_rest.size(), as when Node passes 16 with 8
// extra bytes.
inline Bytes Chunk(uint16_t type, uint16_t header_size, const Bytes& header_rest,
                   const Bytes& body) {
  Bytes out;
  Put16(&out, type);
  Put16(&out, header_size);
  Put32(&out, static_cast<uint32_t>(8 + header_rest.size() + body.size()));
  out.insert(out.end(), header_rest.begin(), header_rest.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A string pool of ASCII-or-not strings in either form; long strings use the two-unit lengths.
inline Bytes Pool(const std::vector<std::string>& strings, bool utf8) {
  Bytes data;
  Bytes offsets;
  for (const std::string& s : strings) {
    Put32(&offsets, static_cast<uint32_t>(data.size()));
    if (utf8) {
      for (int i = 0; i < 2; ++i) {  // the test strings are ASCII: units == bytes
        // A 300-byte string (0x12c) gets the length bytes 0x81 0x2c, written twice by the loop.
        // Two bytes carry only 15 bits, so strings longer than 0x7fff need the UTF-16 form.
        if (s.size() > 0x7f) data.push_back(static_cast<uint8_t>(0x80 | (s.size() >> 8)));
        data.push_back(static_cast<uint8_t>(s.size()));
      }
      data.insert(data.end(), s.begin(), s.end());
      data.push_back(0);
    } else {
      // 60000 is above 0x7fff, so it is written as the units 0x8000 and 0xea60.
      if (s.size() > 0x7fff) {
        Put16(&data, 0x8000 | static_cast<uint32_t>(s.size() >> 16));
      }
      Put16(&data, static_cast<uint32_t>(s.size() & 0xffff));
      // The cast to uint8_t keeps a negative char from sign-extending into the unit's high byte.
      for (const char c : s) Put16(&data, static_cast<uint8_t>(c));
      Put16(&data, 0);
    }
  }
  while (data.size() % 4) data.push_back(0);
  Bytes header;
  Put32(&header, static_cast<uint32_t>(strings.size()));
  Put32(&header, 0);
  Put32(&header, utf8 ? 0x100 : 0);
  // Where the string data starts, counted from the chunk's start: 15 strings give 28 + 60 = 88.
  // This must be taken before the data is appended to offsets below.
  Put32(&header, static_cast<uint32_t>(28 + offsets.size()));
  Put32(&header, 0);
  offsets.insert(offsets.end(), data.begin(), data.end());
  return Chunk(0x0001, 28, header, offsets);
}

inline Bytes Node(uint16_t type, const Bytes& extension) {
  Bytes header;
  Put32(&header, 1);           // line
  Put32(&header, 0xffffffff);  // comment
  return Chunk(type, 16, header, extension);
}
inline Bytes Pair(uint32_t a, uint32_t b) {
  Bytes out;
  Put32(&out, a);
  Put32(&out, b);
  return out;
}

// ns, name and raw are string pool indexes, or kNoString for none. With kTypeString, data is a
// pool index too.
struct Attr {
  uint32_t ns, name, raw;
  uint8_t type;
  uint32_t data;
};

inline Bytes Start(uint32_t ns, uint32_t name, const std::vector<Attr>& attributes) {
  Bytes ext = Pair(ns, name);
  // Attributes begin 20 bytes into the extension: the 8-byte pair plus six 16-bit fields. The
  // second 20 is the size of one attribute record.
  Put16(&ext, 20);
  Put16(&ext, 20);
  Put16(&ext, static_cast<uint32_t>(attributes.size()));
  Put16(&ext, 0);
  Put16(&ext, 0);
  Put16(&ext, 0);
  for (const Attr& a : attributes) {
    Put32(&ext, a.ns);
    Put32(&ext, a.name);
    Put32(&ext, a.raw);
    Put16(&ext, 8);
    ext.push_back(0);
    ext.push_back(a.type);
    Put32(&ext, a.data);
  }
  return Node(0x0102, ext);
}

inline Bytes Document(const std::vector<Bytes>& chunks) {
  Bytes body;
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return Chunk(0x0003, 8, {}, body);
}

// A small manifest: package org.nimbix.sample, versionCode 42 (its name string stripped, known
// by id), versionName 4.2, uses-sdk 21/30 and two uses-permission elements.
inline Bytes ManifestBytes() {
  constexpr uint32_t N = kNoString;
  Bytes map;
  // Ids pair with pool strings by position, so the fourth names the empty string at index 3.
  for (const uint32_t id :
       {0u, 0u, 0u, 0x0101021bu, 0x0101021cu, 0x0101020cu, 0x01010270u, 0x01010003u})
    Put32(&map, id);
  // The numbers below are pool positions, so inserting a string shifts them.
  return Document({
      Pool({"android", "http://schemas.android.com/apk/res/android", "manifest", "", "versionName",
            "minSdkVersion", "targetSdkVersion", "name", "package", "org.nimbix.sample", "4.2",
            "uses-sdk", "uses-permission", "android.permission.INTERNET",
            "android.permission.CAMERA"},
           true),
      Chunk(0x0180, 8, {}, map),
      Node(0x0100, Pair(0, 1)),
      Start(N, 2,
            {{1, 3, N, kTypeIntDec, 42}, {1, 4, 10, kTypeString, 10}, {N, 8, 9, kTypeString, 9}}),
      Start(N, 11, {{1, 5, N, kTypeIntDec, 21}, {1, 6, N, kTypeIntDec, 30}}),
      Node(0x0103, Pair(N, 11)),
      Start(N, 12, {{1, 7, 13, kTypeString, 13}}),
      Node(0x0103, Pair(N, 12)),
      Start(N, 12, {{1, 7, 14, kTypeString, 14}}),
      Node(0x0103, Pair(N, 12)),
      Node(0x0103, Pair(N, 2)),
      Node(0x0101, Pair(0, 1)),
  });
}

inline std::string ManifestDocument() {
  const Bytes bytes = ManifestBytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace nimbix::apkinsight
