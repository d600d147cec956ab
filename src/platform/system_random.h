// The operating system's own random generator, behind SecureRandom (internal to src/platform;
// each platform's folder defines it).
#pragma once

#include <cstddef>

namespace nimbix::platform {

// Fills n > 0 bytes at a non-null buffer; false when the generator fails.
[[nodiscard]] bool SystemRandom(void* buffer, size_t n) noexcept;

}  // namespace nimbix::platform
