// Blocks the library hands to the host (fingerprints, manifest data, down properties).
// Every such block comes from AllocHostBlock and goes back through FreeHostBlock, which is
// what ApkFreeData calls, so the host never needs to know which allocator made it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbix {

// Returns a new block of n bytes (at least one byte is reserved so that n == 0 still gives a
// distinct pointer), or null when memory is exhausted. Never throws.
[[nodiscard]] uint8_t* AllocHostBlock(size_t n) noexcept;

// Releases a block from AllocHostBlock; null is ignored.
void FreeHostBlock(void* block) noexcept;

}  // namespace nimbix
