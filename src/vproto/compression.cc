#include "vproto/compression.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "vproto/big_endian.h"

namespace nimbix {

size_t CompressCapacity(size_t n) {
  return static_cast<size_t>(static_cast<double>(n) * 1.1 + 256);
}

namespace {

// Inputs up to kSmallInput bytes get a deflate state with fewer hash heads: deflateReset
// clears the heads, and at the default 65536 that costs far more than deflating a packet of a
// few hundred bytes. The window stays the default one, so the stream's header is the same;
// such an input fits one block at either size (the symbol buffer holds 1 << (memLevel + 6)
// less two), so the streams differ only where a hash collision ends a match search sooner,
// and either inflates to the same bytes.
constexpr int kSmallMemLevel = 5;
constexpr size_t kSmallInput = (size_t{1} << (kSmallMemLevel + 6)) - 2;
// deflateInit's own memory level, which compress() uses.
constexpr int kDefaultMemLevel = 8;

// compress() builds and frees about 256 KiB of deflate state on every call, which the heap
// hands back to the system and faults in again each time: for a small packet that costs far
// more than the compression. Each thread keeps its streams instead and resets them between
// blocks: one at compress()'s settings, which gives exactly the bytes compress() gives, and
// one sized for small inputs.
class ThreadDeflater {
 public:
  ThreadDeflater(int window_bits, int mem_level)
      : window_bits_(window_bits), mem_level_(mem_level) {}
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;
  ~ThreadDeflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // A stream ready for a new block, or null when zlib cannot have its memory.
  z_stream* Fresh() {
    if (ready_ && deflateReset(&stream_) == Z_OK) return &stream_;
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
    std::memset(&stream_, 0, sizeof stream_);
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits_, mem_level_,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    ready_ = true;
    return &stream_;
  }

 private:
  const int window_bits_;
  const int mem_level_;
  z_stream stream_{};
  bool ready_ = false;
};

[[nodiscard]] bool DeflateWhole(const uint8_t* src, size_t n, uint8_t* out, size_t room,
                                size_t* produced) {
  static const uint8_t kNothing = 0;
  if (n > UINT_MAX || room > UINT_MAX) {
    uLongf length = room;
    if (compress(out, &length, n == 0 ? &kNothing : src, n) != Z_OK) return false;
    *produced = length;
    return true;
  }
  z_stream* stream = nullptr;
  if (n <= kSmallInput) {
    static thread_local ThreadDeflater small(MAX_WBITS, kSmallMemLevel);
    stream = small.Fresh();
  } else {
    static thread_local ThreadDeflater deflater(MAX_WBITS, kDefaultMemLevel);
    stream = deflater.Fresh();
  }
  if (stream == nullptr) return false;
  stream->next_in = const_cast<Bytef*>(n == 0 ? &kNothing : src);
  stream->avail_in = static_cast<uInt>(n);
  stream->next_out = out;
  stream->avail_out = static_cast<uInt>(room);
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) return false;
  *produced = stream->total_out;
  return true;
}

}  // namespace

bool CompressInto(const uint8_t* src, size_t n, uint8_t* out, size_t room, size_t* block_length) {
  if (room < 4 || n > UINT32_MAX) return false;
  size_t stream_length = 0;
  if (!DeflateWhole(src, n, out + 4, room - 4, &stream_length)) return false;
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
