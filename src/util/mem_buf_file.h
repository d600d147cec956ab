// An append-and-grow byte sink shaped like a file: a write position, a content length and a
// capacity. The HTTP client owns one and collects each response body in it; the storage is
// kept across Reset so that repeated requests of similar size allocate nothing new.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbix {

class CMemBufFile {
 public:
  // Grow step of a new memory file.
  static constexpr uint32_t kDefaultGrowStep = 1024;

  CMemBufFile() = default;
  // Closes the file (storage freed when owned).
  virtual ~CMemBufFile();

  CMemBufFile(const CMemBufFile&) = delete;
  CMemBufFile& operator=(const CMemBufFile&) = delete;

  // Bytes added to the capacity per growth step. Growth is additive, never doubling.
  void SetGrowStep(uint32_t n) { grow_step_ = n; }

  // Copies n bytes to the current position, growing the storage in whole steps when needed,
  // and advances the position; the length becomes the highest position written. Returns 1,
  // or 0 when memory cannot be obtained - also when the end of the write or the grown
  // capacity would not fit in 32 bits, or a growth is needed with a grow step of 0. On 0
  // nothing changes. A write of 0 bytes returns 1 and allocates nothing.
  [[nodiscard]] int Write(const void* bytes, size_t n);

  // Empties the content (position and length 0) and keeps the storage for reuse. Returns 1.
  int Reset();

  // Moves the position back to 0; the length is kept, so a shorter write leaves the old tail
  // counted. Returns 0.
  int Rewind();

  // Frees the storage (when owned) and sets position, capacity and length to 0.
  void Close();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Content size: the highest offset written since the last Reset.
  uint32_t length() const { return length_; }
  uint32_t position() const { return position_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t grow_step() const { return grow_step_; }
  int32_t owns_data() const { return owns_data_; }

 private:
  uint32_t grow_step_ = kDefaultGrowStep;
  uint32_t position_ = 0;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  uint8_t* data_ = nullptr;  // C heap (malloc/realloc/free)
  int32_t owns_data_ = 1;
};

}  // namespace nimbix
