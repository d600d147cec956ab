// The packet cipher: AES-128-ECB with PKCS#7 padding under a session key of cipher type 3.
// Every operation fails at once, touching nothing, for any other cipher type.
#pragma once

#include <cstdint>
#include <cstdio>

#include "util/simple_buffer.h"
#include "vproto/session_key.h"

namespace nimbix {

// Enciphers plain into *out (a positive multiple of 16 bytes; 16 plain bytes give 32).
// 1 on success; 0 otherwise, with *out released unless the cipher type was refused.
[[nodiscard]] int EncipherBuffer(const SessionKey& key, const CSimpleBuffer& plain,
                                 CSimpleBuffer* out);

// Deciphers cipher into *out. 0 for an empty input, a length that is not a multiple of 16 or
// a last block without valid padding; *out is then released unless the cipher type was
// refused.
[[nodiscard]] int DecipherBuffer(const SessionKey& key, const CSimpleBuffer& cipher,
                                 CSimpleBuffer* out);

// Enciphers everything that can be read from in into out as one cipher stream, in 1024-byte
// reads. With crc given, *crc receives the CRC-32 of the plain bytes. False when a read or
// write fails or the cipher type is refused; out then holds a partial stream.
[[nodiscard]] bool EncipherFileStream(const SessionKey& key, std::FILE* in, std::FILE* out,
                                      uint32_t* crc);

// Enciphers data[0, n) into out as one cipher stream, the same bytes EncipherFileStream writes
// for a file holding them. False when a write fails or the cipher type is refused; out then
// holds a partial stream.
[[nodiscard]] bool EncipherBytesToStream(const SessionKey& key, const uint8_t* data, size_t n,
                                         std::FILE* out);

}  // namespace nimbix
