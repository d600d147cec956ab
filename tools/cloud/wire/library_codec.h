// The library's own codec, seen from the service: the same checksum, compressed block, cipher,
// version-11 packet, zip reading and digests as the client uses, over byte strings.
#pragma once

#include <cstdint>
#include <string>

namespace nimbix::cloud {

// A session key in the form the packet layer takes (cipher type 3, AES-128-ECB).
struct WireKey {
  uint16_t id = 1;
  std::string key;  // 16 bytes
  uint16_t lifetime_minutes = 0;
};

uint32_t Crc32Of(const std::string& bytes);

// Compressed block of the bytes (length prefix and zlib stream).
bool CompressBytes(const std::string& plain, std::string* block);
// The payload of a compressed block, without the terminating zero the library appends.
bool ExpandBytes(const std::string& block, std::string* plain);

bool EncipherBytes(const std::string& key16, const std::string& plain, std::string* cipher);
bool DecipherBytes(const std::string& key16, const std::string& cipher, std::string* plain);

// A version-11 packet of the payload under the key (status 0, compressed).
bool SealV11(const std::string& payload, const WireKey& key, std::string* packet);
// The payload of a version-11 packet or file container under the key (header, cipher,
// expansion and CRC checked), without the terminating zero.
bool OpenV11(const std::string& packet, const WireKey& key, std::string* payload);

// The bytes of the named entry of a zip archive held in memory; false when the archive or the
// entry cannot be read whole (a damaged stream, a CRC mismatch, a missing entry) or when the
// entry records more than max_size bytes (then *too_large is set, before anything is inflated).
bool ReadZipEntry(const std::string& archive, const std::string& name, uint64_t max_size,
                  std::string* content, bool* too_large);

// Raw digests (20 and 16 bytes).
std::string Sha1Of(const std::string& bytes);
std::string Md5Of(const std::string& bytes);
// Both digests of a file in one read; false when it cannot be read.
bool FileSha1AndMd5(const std::string& path, std::string* sha1, std::string* md5);

}  // namespace nimbix::cloud
