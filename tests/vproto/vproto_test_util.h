// Small helpers shared by the packet-layer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/hex.h"
#include "util/simple_buffer.h"
#include "vproto/session_key.h"

namespace nimbix::test {

using Bytes = std::vector<uint8_t>;

// The bytes of a hexadecimal test vector; empty for text that is not one, which no vector
// compares equal to.
inline Bytes FromHex(const std::string& hex) {
  std::string bytes;
  if (!HexDecode(hex, &bytes)) return Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

inline Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Deterministic bytes that compress somewhat, like serialised messages do.
inline Bytes SampleBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  static const char* const kWords[] = {"apk",  "sha1", "verdict",  "mobile", "info",
                                       "body", "id",   "\x01\x02", "\xff",   "level"};
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    const char* word = kWords[gen() % 10];
    for (const char* p = word; *p != 0 && out.size() < n; ++p)
      out.push_back(static_cast<uint8_t>(*p));
    if (out.size() < n) out.push_back(static_cast<uint8_t>(gen()));
  }
  return out;
}

// A buffer that borrows the bytes of v (v must outlive it).
class BorrowedBuffer {
 public:
  explicit BorrowedBuffer(Bytes& v) { buffer_.Attach(v.data(), static_cast<uint32_t>(v.size())); }
  const CSimpleBuffer& get() const { return buffer_; }

 private:
  CSimpleBuffer buffer_;
};

inline Bytes ToBytes(const CSimpleBuffer& b) {
  return b.data() == nullptr ? Bytes() : Bytes(b.data(), b.data() + b.size());
}

// A key record with key bytes 00..0f unless told otherwise.
inline SessionKey TestKey(uint16_t id = 0x1234, uint8_t cipher_type = kCipherAes128Ecb) {
  SessionKey key;
  key.key_id = id;
  key.cipher_type = cipher_type;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(i);
  return key;
}

}  // namespace nimbix::test
