#include "vproto/compression.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "vproto/big_endian.h"

namespace nimbix {

size_t CompressCapacity(size_t n) {
  return static_cast<size_t>(static_cast<double>(n) * 1.1 + 256);
}

bool CompressInto(const uint8_t* src, size_t n, uint8_t* out, size_t room, size_t* block_length) {
  if (room < 4 || n > UINT32_MAX) return false;
  static const uint8_t kNothing = 0;
  uLongf stream_length = room - 4;
  if (compress(out + 4, &stream_length, n == 0 ? &kNothing : src, n) != Z_OK) return false;
  PutBe32(out, static_cast<uint32_t>(n));
  *block_length = 4 + stream_length;
  return true;
}

int CompressBlock(const CSimpleBuffer& source, CSimpleBuffer* out) {
  size_t room = CompressCapacity(source.size()) + 4;
  // The block is built beside the output and copied in at its exact length, since a
  // buffer's size is fixed when it is allocated.
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[room]);
  out->Free();
  if (!work) return 0;
  size_t length = 0;
  if (!CompressInto(source.data(), source.size(), work.get(), room, &length)) return 0;
  if (length > UINT32_MAX) return 0;
  uint8_t* block = out->Alloc(static_cast<uint32_t>(length), 0);
  if (block == nullptr) return 0;
  std::memcpy(block, work.get(), length);
  return 1;
}

int ExpandBlock(const uint8_t* block, size_t n, std::vector<uint8_t>* out) {
  if (n <= 4) return 0;
  const uint32_t declared = GetBe32(block);
  if (declared > kMaxExpandedLength) return 0;
  try {
    out->assign(size_t{declared} + 1, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  uLongf produced = declared;
  uLong stream_length = n - 4;
  if (uncompress2(out->data(), &produced, block + 4, &stream_length) != Z_OK) return 0;
  (*out)[produced] = 0;
  return 1;
}

int ExpandBlock(const CSimpleBuffer& source, std::vector<uint8_t>* out) {
  return ExpandBlock(source.data(), source.size(), out);
}

}  // namespace nimbix
