// A fixed-size holder of one block of bytes that either owns the block or borrows it.
// The packet layer takes its input in one and builds its output in others; the HTTP client
// lends a response body back in one. It never grows: to change its size, Free and fill again.
#pragma once

#include <cstdint>

namespace nimbix {

class CSimpleBuffer {
 public:
  CSimpleBuffer() = default;
  // Frees an owned block; a borrowed block is left alone.
  virtual ~CSimpleBuffer();

  CSimpleBuffer(const CSimpleBuffer&) = delete;
  CSimpleBuffer& operator=(const CSimpleBuffer&) = delete;

  // Deletes the block when it is owned (array delete), then empties the buffer. A borrowed
  // block is never touched.
  void Free();

  // Frees, then allocates an owned block of n bytes with array new, zeroed when zero_fill is
  // nonzero. Returns the block, or null when memory is exhausted (the buffer is then empty).
  [[nodiscard]] uint8_t* Alloc(uint32_t n, int zero_fill);

  // Borrows n bytes at p; this buffer never frees them. Does not Free first: call it on an
  // empty buffer (a reused buffer that may own a block is Freed by its caller beforehand).
  // A null p leaves the buffer empty, so a null block always reads as size 0.
  void Attach(uint8_t* p, uint32_t n);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  // Nonzero when the block belongs to someone else.
  int32_t borrowed() const { return borrowed_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  int32_t borrowed_ = 0;
};

}  // namespace nimbix
