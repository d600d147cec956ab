// Compressed blocks of both packet versions: the payload length (4 bytes, big-endian) followed
// by the zlib stream of the payload at the default level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/simple_buffer.h"

namespace nimbix {

// Largest payload length a block may declare: bounds what a reply can make us allocate.
constexpr uint32_t kMaxExpandedLength = 0x10000000;

// Compresses source into *out as a compressed block. 1 on success, 0 otherwise (out may still
// own a block then, released as usual).
[[nodiscard]] int CompressBlock(const CSimpleBuffer& source, CSimpleBuffer* out);

// Expands a compressed block into *out: the declared length plus one bytes, the payload first
// and zeros behind it. 0 for a block of 4 bytes or fewer, a declared length above
// kMaxExpandedLength (refused before anything is allocated), a damaged stream or one that
// produces more than the declared length; *out is then unspecified.
[[nodiscard]] int ExpandBlock(const CSimpleBuffer& source, std::vector<uint8_t>* out);
[[nodiscard]] int ExpandBlock(const uint8_t* block, size_t n, std::vector<uint8_t>* out);

// Room reserved for the zlib stream of n payload bytes: n * 1.1 + 256.
size_t CompressCapacity(size_t n);

// Writes the compressed block of n bytes at src to out, which has room bytes (at least
// 4 + CompressCapacity(n)); *block_length receives the block's length. False on a zlib error.
[[nodiscard]] bool CompressInto(const uint8_t* src, size_t n, uint8_t* out, size_t room,
                                size_t* block_length);

}  // namespace nimbix
