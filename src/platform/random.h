// The operating system's cryptographically secure random generator.
#pragma once

#include <cstddef>

namespace nimbix::platform {

// Fills n bytes at buffer from the system's random generator (getrandom; on Windows
// BCryptGenRandom with the system-preferred generator, which needs no provider context or key
// container). Returns false when
// the generator fails or is unavailable, or buffer is null with n > 0; the buffer content is
// then unspecified and must not be used. n == 0 succeeds.
[[nodiscard]] bool SecureRandom(void* buffer, size_t n) noexcept;

// Replaces the generator for the whole process, so that tests can make it fail or repeat;
// null restores the system generator. Returns the previous replacement (null for none).
using RandomSource = bool (*)(void* buffer, size_t n);
RandomSource SetRandomSourceForTesting(RandomSource source) noexcept;

}  // namespace nimbix::platform
