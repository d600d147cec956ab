// The enciphered body shared by both packet versions: a compressed block enciphered with the
// session key, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/session_key.h"

namespace nimbix {

// Allocates *out as header_length bytes (left for the caller to fill) followed by the
// enciphered compressed block of the payload. False (with *out untouched) when the cipher type
// is refused or compression fails; false with *out empty when allocation or the cipher fails.
[[nodiscard]] bool SealBody(const uint8_t* payload, uint32_t len, const SessionKey& key,
                            size_t header_length, CSimpleBuffer* out);

// Deciphers n bytes under key and, when compressed, expands them; *out receives the data
// plus one zero byte. False on any failure (*out then unspecified).
[[nodiscard]] bool OpenBody(const uint8_t* body, size_t n, const SessionKey& key, bool compressed,
                            std::vector<uint8_t>* out);

}  // namespace nimbix
