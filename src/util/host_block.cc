/*
 * Pairs nothrow array new with delete[], so these blocks must not reach free().
 */
#include "util/host_block.h"

#include <new>

namespace nimbix {

uint8_t* AllocHostBlock(size_t n) noexcept {
  return new (std::nothrow) uint8_t[n == 0 ? 1 : n];
}

void FreeHostBlock(void* block) noexcept {
  delete[] static_cast<uint8_t*>(block);
}

}  // namespace nimbix
