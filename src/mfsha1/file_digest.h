// Whole-content SHA-1 and MD5 of a file or a memory block, both from one read of the data.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbix {

// Reads the file (UTF-8 path) in 2048-byte pieces, feeding each requested digest; sha1
// receives 20 bytes, md5 16 (each may be null, not both). The digests are finished even after
// a read error. True when the file was opened and read to its end without an error; false,
// outputs untouched, when OpenSSL fails a digest (a configuration that refuses SHA-1 or MD5).
[[nodiscard]] bool CalcFileSha1AndMd5(const char* path, std::vector<uint8_t>* sha1,
                                      std::vector<uint8_t>* md5);

// Digests of a memory block. With custom_sha1 (20 bytes) the SHA-1 output is a copy of it and
// the block may be absent; the MD5 is still taken over the block (over nothing when it is
// absent). False when no output is given, without custom_sha1 for a null block or length 0, or
// (outputs untouched) when OpenSSL fails a digest.
[[nodiscard]] bool CalcBufferSha1AndMd5(const void* data, uint32_t length,
                                        std::vector<uint8_t>* sha1, std::vector<uint8_t>* md5,
                                        const uint8_t* custom_sha1);

}  // namespace nimbix
