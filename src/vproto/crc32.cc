#include "vproto/crc32.h"

#include <zlib.h>

namespace nimbix {

uint32_t Crc32(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  return static_cast<uint32_t>(crc32_z(0, data, n));
}

uint32_t Crc32Update(uint32_t running, const uint8_t* data, size_t n) {
  if (n == 0) return running;
  // zlib complements on entry and on exit; undo both to advance the bare register.
  return ~static_cast<uint32_t>(crc32_z(~running & 0xFFFFFFFFu, data, n));
}

}  // namespace nimbix
