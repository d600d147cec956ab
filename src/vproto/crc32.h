// The packet checksum: the CRC-32 of zlib and IEEE 802.3 (reflected, polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbix {

// CRC-32 of n bytes at data (initial value 0xFFFFFFFF, final complement); 0 for no bytes.
uint32_t Crc32(const uint8_t* data, size_t n);

// Advances a running CRC register over n bytes, without the initial value or the final
// complement: start from 0xFFFFFFFF and complement the end result.
uint32_t Crc32Update(uint32_t running, const uint8_t* data, size_t n);

}  // namespace nimbix
