/*
 * Sends requests for random bytes to a replacement function held in one atomic pointer, or to the
 * system generator while it is null.
 */
#include "platform/random.h"

#include <atomic>

#include "platform/system_random.h"

namespace nimbix::platform {
namespace {

std::atomic<RandomSource> g_test_source{nullptr};

}  // namespace

bool SecureRandom(void* buffer, size_t n) noexcept {
  if (n == 0) return true;
  if (buffer == nullptr) return false;
  // Loaded once, so a concurrent exchange cannot null the pointer between test and call.
  RandomSource source = g_test_source.load(std::memory_order_acquire);
  return source != nullptr ? source(buffer, n) : SystemRandom(buffer, n);
}

RandomSource SetRandomSourceForTesting(RandomSource source) noexcept {
  return g_test_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace nimbix::platform
