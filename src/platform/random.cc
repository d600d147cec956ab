#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <cstdint>

namespace nimbix::platform {
namespace {

std::atomic<RandomSource> g_test_source{nullptr};

[[nodiscard]] bool KernelRandom(void* buffer, size_t n) {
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

}  // namespace

bool SecureRandom(void* buffer, size_t n) noexcept {
  if (n == 0) return true;
  if (buffer == nullptr) return false;
  RandomSource source = g_test_source.load(std::memory_order_acquire);
  return source != nullptr ? source(buffer, n) : KernelRandom(buffer, n);
}

RandomSource SetRandomSourceForTesting(RandomSource source) noexcept {
  return g_test_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace nimbix::platform
