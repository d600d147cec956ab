/*
 * Fills a buffer from getrandom, looping because a call may deliver fewer bytes than asked or be
 * interrupted by a signal.
 */
#include <errno.h>
#include <sys/random.h>

#include <cstdint>

#include "platform/system_random.h"

namespace nimbix::platform {

bool SystemRandom(void* buffer, size_t n) noexcept {
  auto* at = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace nimbix::platform
