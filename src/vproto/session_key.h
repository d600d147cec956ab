// The session key record shared by the packet layer, the cipher and the key store.
#pragma once

#include <cstdint>

namespace nimbix {

// The only cipher type the packet cipher accepts: AES-128-ECB with PKCS#7 padding.
constexpr uint8_t kCipherAes128Ecb = 3;

// A 16-byte AES key with the identifier the service knows it by. Copied as a whole; the
// defaults are those of a fresh record before its key bytes are drawn.
struct SessionKey {
  uint16_t key_id = 1;
  uint8_t cipher_type = kCipherAes128Ecb;
  uint8_t key[16] = {};
  uint32_t lifetime_minutes = 0;  // validity after confirmation; 0 while fresh
};

}  // namespace nimbix
