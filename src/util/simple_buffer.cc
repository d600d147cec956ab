/*
 * Keeps one block of bytes together with its size and a flag that decides whether delete[] may run
 * on it. Free, Alloc and Attach set all three fields together, so a null block goes with size 0.
 */
#include "util/simple_buffer.h"

#include <cstring>
#include <new>

namespace nimbix {

// Layout the packet layer and the HTTP client rely on: vtable pointer, data, size, borrowed.
static_assert(sizeof(CSimpleBuffer) == sizeof(void*) + sizeof(uint8_t*) + 2 * sizeof(uint32_t),
              "CSimpleBuffer holds exactly data, size and borrowed");

CSimpleBuffer::~CSimpleBuffer() {
  Free();
}

void CSimpleBuffer::Free() {
  if (data_ != nullptr && borrowed_ == 0) delete[] data_;
  data_ = nullptr;
  size_ = 0;
  borrowed_ = 0;
}

uint8_t* CSimpleBuffer::Alloc(uint32_t n, int zero_fill) {
  Free();
  // An n of 0 still yields a non-null block, so null means only that memory ran out.
  uint8_t* block = new (std::nothrow) uint8_t[n];
  if (block == nullptr) return nullptr;
  if (zero_fill != 0 && n != 0) std::memset(block, 0, n);
  data_ = block;
  size_ = n;
  borrowed_ = 0;
  return block;
}

void CSimpleBuffer::Attach(uint8_t* p, uint32_t n) {
  if (p == nullptr) {
    data_ = nullptr;
    size_ = 0;
    borrowed_ = 0;
    return;
  }
  data_ = p;
  size_ = n;
  borrowed_ = 1;
}

}  // namespace nimbix
