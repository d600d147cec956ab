#include "util/mem_buf_file.h"

#include <cstdlib>
#include <cstring>

namespace nimbix {

// Layout: vtable pointer, grow step, position, capacity, length, data, owns data (the last
// padded to pointer alignment).
static_assert(sizeof(CMemBufFile) ==
                  sizeof(void*) + 4 * sizeof(uint32_t) + sizeof(uint8_t*) + alignof(uint8_t*),
              "CMemBufFile holds exactly its six fields");

namespace {

constexpr uint64_t kMaxCounter = UINT32_MAX;

}  // namespace

CMemBufFile::~CMemBufFile() {
  if (data_ != nullptr) Close();
  grow_step_ = 0;
  position_ = 0;
  capacity_ = 0;
  length_ = 0;
}

int CMemBufFile::Write(const void* bytes, size_t n) {
  if (n == 0) return 1;
  // Counters are 32-bit: a write ending beyond them fails like an allocation failure.
  const uint64_t needed = static_cast<uint64_t>(position_) + n;
  if (n > kMaxCounter || needed > kMaxCounter) return 0;
  if (needed > capacity_) {
    if (grow_step_ == 0) return 0;
    // Smallest whole number of steps that reaches needed; computed, not looped, so that a
    // small step cannot make one write spin.
    const uint64_t steps = (needed - capacity_ + grow_step_ - 1) / grow_step_;
    const uint64_t new_capacity = capacity_ + steps * grow_step_;
    if (new_capacity > kMaxCounter) return 0;
    void* grown = data_ == nullptr ? std::malloc(new_capacity) : std::realloc(data_, new_capacity);
    if (grown == nullptr) return 0;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = static_cast<uint32_t>(new_capacity);
  }
  std::memcpy(data_ + position_, bytes, n);
  position_ = static_cast<uint32_t>(needed);
  if (position_ > length_) length_ = position_;
  return 1;
}

int CMemBufFile::Reset() {
  position_ = 0;
  length_ = 0;
  return 1;
}

int CMemBufFile::Rewind() {
  position_ = 0;
  return 0;
}

void CMemBufFile::Close() {
  position_ = 0;
  capacity_ = 0;
  length_ = 0;
  if (owns_data_ != 0) std::free(data_);
  data_ = nullptr;
}

}  // namespace nimbix
