// Decoding of compiled Android XML: a file chunk holding a string pool, an optional resource-id
// map and the tree's node chunks, all little-endian.
#include "axml.h"

#include <string>

namespace nimbix::apkinsight {
namespace {

// Turns the bytes of one compiled XML document into an AxmlDocument in a single forward walk.
// DecodeAxml reads the outer chunk, then steps from chunk to chunk inside it, with ReadChunk
// checking each header before the contents are touched. DecodePool fills the strings, the resource
// map is copied as it stands, and Decoder turns node chunks into events in file order. Nodes hold
// indexes into the pool that are checked as each node is read, so the pool has to come before the
// nodes that name its strings. The first failure ends the walk with a message.
constexpr uint16_t kChunkStringPool = 0x0001;
constexpr uint16_t kChunkXml = 0x0003;
constexpr uint16_t kChunkStartNamespace = 0x0100;
constexpr uint16_t kChunkEndNamespace = 0x0101;
constexpr uint16_t kChunkStartElement = 0x0102;
constexpr uint16_t kChunkEndElement = 0x0103;
constexpr uint16_t kChunkCdata = 0x0104;
constexpr uint16_t kChunkResourceMap = 0x0180;
constexpr uint32_t kPoolUtf8 = 0x100;
constexpr size_t kChunkHeader = 8;
constexpr size_t kNodeHeader = 16;
constexpr size_t kAttributeSize = 20;

// Built byte by byte, so the result depends on neither the host's byte order nor the pointer's
// alignment. There is no bounds check here or in U32: callers must first prove that the bytes
// exist.
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 does not fit
// in a signed int.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Pads to eight digits by taking the nibbles from the top down: 3 gives 0x00000003.
std::string Hex(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xf];
  return text;
}

// Once ReadChunk has returned true, 8 <= header <= size holds, so the later size - header
// subtractions cannot wrap.
struct Chunk {
  uint16_t type = 0;
  size_t header = 0;
  size_t size = 0;
};

// The chunk header at offset within [0, end): its sizes must lie inside it.
bool ReadChunk(const uint8_t* data, size_t offset, size_t end, Chunk* chunk, std::string* error) {
  // Needs offset <= end, or the unsigned difference would wrap. DecodeAxml keeps to this by
  // starting at 0 and looping while offset is below the file chunk's size.
  if (end - offset < kChunkHeader) {
    *error = "chunk header at offset " + std::to_string(offset) + " is truncated";
    return false;
  }
  chunk->type = U16(data + offset);
  chunk->header = U16(data + offset + 2);
  chunk->size = U32(data + offset + 4);
  if (chunk->header < kChunkHeader || chunk->size < chunk->header) {
    *error = "chunk at offset " + std::to_string(offset) + " has inconsistent sizes (header " +
             std::to_string(chunk->header) + ", size " + std::to_string(chunk->size) + ")";
    return false;
  }
  // Compared with the room left, since offset + size could overflow where size_t has 32 bits.
  if (chunk->size > end - offset) {
    *error = "chunk at offset " + std::to_string(offset) + " (size " + std::to_string(chunk->size) +
             ") runs past the end of its container";
    return false;
  }
  return true;
}

// Code 0x20ac takes the three-byte branch and becomes e2 82 ac. The caller must not pass
// surrogates or codes above 0x10ffff; DecodeString replaces the former and cannot produce the
// latter.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xc0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xe0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// One string of the pool; p..end is the rest of the pool's string data.
bool DecodeString(const uint8_t* p, const uint8_t* end, bool utf8, std::string* out) {
  if (utf8) {
    // Two lengths (UTF-16 units, then bytes), each one byte or two with the high bit set.
    for (int which = 0; which < 2; ++which) {
      if (end - p < 1) return false;
      size_t length = p[0];
      ++p;
      if (length & 0x80) {
        if (end - p < 1) return false;
        // The first byte gives the high seven bits: 0x81 0x05 is (1 << 8) | 5 = 261.
        length = ((length & 0x7f) << 8) | p[0];
        ++p;
      }
      // The first length is parsed just to step over it; the second says how many bytes to copy.
      if (which == 1) {
        if (static_cast<size_t>(end - p) < length) return false;
        out->assign(reinterpret_cast<const char*>(p), length);
      }
    }
    return true;
  }
  if (end - p < 2) return false;
  size_t length = U16(p);
  p += 2;
  if (length & 0x8000) {
    if (end - p < 2) return false;
    // Same scheme with 16-bit units: 0x8001 0x0002 is a length of 65538 units.
    length = ((length & 0x7fff) << 16) | U16(p);
    p += 2;
  }
  // Halving the bytes left, instead of doubling length, keeps a huge length from overflowing the
  // check.
  if (static_cast<size_t>(end - p) / 2 < length) return false;
  out->clear();
  for (size_t i = 0; i < length; ++i) {
    uint32_t code = U16(p + 2 * i);
    if (code >= 0xd800 && code < 0xdc00 && i + 1 < length) {
      const uint32_t low = U16(p + 2 * (i + 1));
      if (low >= 0xdc00 && low < 0xe000) {
        // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The extra ++i
        // consumes the low half; when no low half follows, i stays put and the next unit is
        // decoded by itself.
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    // A lone surrogate cannot be written as UTF-8.
    if (code >= 0xd800 && code < 0xe000) code = 0xfffd;
    AppendUtf8(code, out);
  }
  return true;
}

bool DecodePool(const uint8_t* chunk, const Chunk& header, AxmlDocument* document,
                std::string* error) {
  // The fields read below end at byte 24 and the full pool header takes 28; ReadChunk has already
  // shown that header bytes are present.
  if (header.header < 28) {
    *error = "string pool header is too short (" + std::to_string(header.header) + " bytes)";
    return false;
  }
  const uint32_t count = U32(chunk + 8);
  const uint32_t flags = U32(chunk + 16);
  const uint32_t strings_start = U32(chunk + 20);
  const size_t offsets_room = header.size - header.header;
  // Bounds count before it sizes the strings vector, so a small chunk cannot ask for a huge
  // allocation.
  if (count > offsets_room / 4) {
    *error = "string pool claims " + std::to_string(count) + " strings, more than its " +
             std::to_string(header.size) + " bytes hold";
    return false;
  }
  // String data must begin after the offset table, which follows the header at four bytes per
  // string, and within the chunk. An empty pool has no string data, so its offset is not looked
  // at.
  if (count != 0 && (strings_start < header.header + 4ull * count || strings_start > header.size)) {
    *error = "string pool's string data offset " + std::to_string(strings_start) +
             " is outside the pool";
    return false;
  }
  const bool utf8 = (flags & kPoolUtf8) != 0;
  const uint8_t* strings = chunk + strings_start;
  const uint8_t* end = chunk + header.size;
  // Offsets may share bytes; the decoded total stays within what distinct strings could give.
  const size_t budget = 2 * header.size + 64;
  size_t total = 0;
  document->strings.assign(count, std::string());
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = U32(chunk + header.header + 4 * i);
    if (offset >= static_cast<size_t>(end - strings) ||
        !DecodeString(strings + offset, end, utf8, &document->strings[i])) {
      *error = "string " + std::to_string(i) + " of the pool (offset " + std::to_string(offset) +
               ") runs past the pool's end";
      return false;
    }
    total += document->strings[i].size();
    // A two-byte UTF-16 unit grows to at most three UTF-8 bytes, so strings that share nothing
    // stay under twice the chunk size. A 1000-byte pool may decode to 2064 bytes; beyond that,
    // many offsets must be naming the same data.
    if (total > budget) {
      *error = "string pool's strings overlap beyond its size";
      return false;
    }
  }
  return true;
}

// Borrows all three pointers, which must outlive it. It shares the document with DecodePool, so
// Index sees the pool as soon as that has been decoded.
class Decoder {
 public:
  Decoder(const uint8_t* data, AxmlDocument* document, std::string* error)
      : data_(data), document_(document), error_(error) {}

  // The marker kNoString passes, so callers that need a real string must test for it themselves,
  // as Element does for names.
  bool Index(uint32_t index, const char* what) {
    if (index == kNoString || index < document_->strings.size()) return true;
    *error_ = std::string(what) + " names string " + std::to_string(index) + ", but the pool has " +
              std::to_string(document_->strings.size());
    return false;
  }

  // Makes sure that extension bytes follow the node header, so that callers can read their fixed
  // fields without further checks.
  bool Node(size_t offset, const Chunk& chunk, size_t extension) {
    if (chunk.header < kNodeHeader || chunk.size - chunk.header < extension) {
      *error_ = "node chunk at offset " + std::to_string(offset) + " (type " + Hex(chunk.type) +
                ") is too short";
      return false;
    }
    return true;
  }

  bool Element(size_t offset, const Chunk& chunk) {
    if (!Node(offset, chunk, 20)) return false;
    const uint8_t* ext = data_ + offset + chunk.header;
    AxmlEvent event;
    event.kind = AxmlEvent::kStartElement;
    event.ns = U32(ext);
    event.name = U32(ext + 4);
    const size_t start = U16(ext + 8);
    const size_t stride = U16(ext + 10);
    const size_t count = U16(ext + 12);
    if (!Index(event.ns, "element namespace") || !Index(event.name, "element name")) return false;
    if (event.name == kNoString) {
      *error_ = "element at offset " + std::to_string(offset) + " has no name";
      return false;
    }
    const size_t room = chunk.size - chunk.header;
    // The stride test comes first and so also keeps zero out of the division. With 120 bytes of
    // room, start 20 and stride 20, up to (120 - 20) / 20 = 5 attributes fit. A larger stride is
    // accepted and its extra bytes are skipped.
    if (count != 0 &&
        (stride < kAttributeSize || start > room || (room - start) / stride < count)) {
      *error_ = "element at offset " + std::to_string(offset) + ": " + std::to_string(count) +
                " attributes do not fit in the chunk";
      return false;
    }
    event.attributes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* a = ext + start + i * stride;
      AxmlAttribute attribute;
      attribute.ns = U32(a);
      attribute.name = U32(a + 4);
      attribute.raw = U32(a + 8);
      attribute.type = a[15];
      attribute.data = U32(a + 16);
      if (!Index(attribute.ns, "attribute namespace") || !Index(attribute.name, "attribute name") ||
          !Index(attribute.raw, "attribute raw value")) {
        return false;
      }
      if (attribute.name == kNoString) {
        *error_ = "attribute " + std::to_string(i) + " of the element at offset " +
                  std::to_string(offset) + " has no name";
        return false;
      }
      // For strings, data is a pool index and not a plain value, so it gets the same check as the
      // other indexes.
      if (attribute.type == kTypeString && !Index(attribute.data, "attribute string value")) {
        return false;
      }
      event.attributes.push_back(attribute);
    }
    // Added after the last check, so a rejected element leaves no partial event behind.
    document_->events.push_back(std::move(event));
    return true;
  }

  bool Simple(size_t offset, const Chunk& chunk, AxmlEvent::Kind kind) {
    if (!Node(offset, chunk, 8)) return false;
    const uint8_t* ext = data_ + offset + chunk.header;
    AxmlEvent event;
    event.kind = kind;
    // Text nodes carry a single index, stored in name; ns keeps its kNoString default and so
    // passes Index.
    if (kind == AxmlEvent::kCdata) {
      event.name = U32(ext);
    } else {
      event.ns = U32(ext);
      event.name = U32(ext + 4);
    }
    if (!Index(event.ns, "node") || !Index(event.name, "node")) return false;
    document_->events.push_back(std::move(event));
    return true;
  }

 private:
  const uint8_t* data_;
  AxmlDocument* document_;
  std::string* error_;
};

}  // namespace

// The reference points into strings and holds until that vector changes. Any index out of range
// gives the empty string, not just kNoString.
const std::string& AxmlDocument::String(uint32_t index) const {
  static const std::string kEmpty;
  return index < strings.size() ? strings[index] : kEmpty;
}

// The map runs parallel to the start of the pool: entry i belongs to string i, and strings past
// its end have no id.
uint32_t AxmlDocument::ResourceId(uint32_t index) const {
  return index < resource_ids.size() ? resource_ids[index] : 0;
}

// Bytes beyond the file chunk's own size are ignored, while leftover bytes inside it must form a
// whole chunk or decoding fails.
bool DecodeAxml(const uint8_t* data, size_t size, AxmlDocument* document, std::string* error) {
  *document = AxmlDocument();
  error->clear();
  if (data == nullptr) size = 0;
  Chunk file;
  if (!ReadChunk(data, 0, size, &file, error)) return false;
  if (file.type != kChunkXml) {
    *error = "not compiled XML (first chunk type " + Hex(file.type) + ")";
    return false;
  }
  Decoder decoder(data, document, error);
  bool have_pool = false;
  // Every chunk is at least its 8-byte header long, so the walk always moves forward.
  for (size_t offset = file.header; offset < file.size;) {
    Chunk chunk;
    if (!ReadChunk(data, offset, file.size, &chunk, error)) return false;
    const uint8_t* p = data + offset;
    switch (chunk.type) {
      case kChunkStringPool:
        // Replacing the pool would invalidate indexes already checked against the first one.
        if (have_pool) {
          *error = "a second string pool at offset " + std::to_string(offset);
          return false;
        }
        if (!DecodePool(p, chunk, document, error)) return false;
        have_pool = true;
        break;
      case kChunkResourceMap: {
        // Rounds down, so one to three trailing bytes are dropped. A later map replaces an earlier
        // one.
        const size_t count = (chunk.size - chunk.header) / 4;
        document->resource_ids.resize(count);
        for (size_t i = 0; i < count; ++i)
          document->resource_ids[i] = U32(p + chunk.header + 4 * i);
        break;
      }
      case kChunkStartNamespace:
        if (!decoder.Simple(offset, chunk, AxmlEvent::kStartNamespace)) return false;
        break;
      case kChunkEndNamespace:
        if (!decoder.Simple(offset, chunk, AxmlEvent::kEndNamespace)) return false;
        break;
      case kChunkStartElement:
        if (!decoder.Element(offset, chunk)) return false;
        break;
      case kChunkEndElement:
        if (!decoder.Simple(offset, chunk, AxmlEvent::kEndElement)) return false;
        break;
      case kChunkCdata:
        if (!decoder.Simple(offset, chunk, AxmlEvent::kCdata)) return false;
        break;
      default:
        // Other chunk types carry nothing the tree needs.
        break;
    }
    // ReadChunk has bounded size by the room left, so offset can reach file.size but not pass it.
    offset += chunk.size;
  }
  return true;
}

}  // namespace nimbix::apkinsight
