// The system's preferred generator through BCryptGenRandom. This takes the place of a
// CryptoAPI provider context: no key container is created or opened, and nothing is kept
// between calls.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdint>

#include "platform/system_random.h"

namespace nimbix::platform {

bool SystemRandom(void* buffer, size_t n) noexcept {
  auto* at = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    at += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace nimbix::platform
