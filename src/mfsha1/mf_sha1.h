// The manifest SHA-1 ("MF SHA-1") of an APK and, in the same pass, its signing-certificate
// fingerprint; the pass can also stop at AndroidManifest.xml to hand it out.
//
// The MF SHA-1 is the SHA-1 of the sorted digest strings gathered from META-INF (the digest
// values listed in MANIFEST.MF, the hex SHA-1 of MANIFEST.MF and of every other META-INF
// entry) followed by the sorted, lowered names of all entries. It does not depend on entry
// order and never reads the payload itself.
#pragma once

#include <cstdint>
#include <vector>

#include "mfsha1/byte_string_list.h"
#include "mfsha1/minizip/zip_archive.h"

namespace nimbix {

constexpr int kMfSha1Length = 20;
constexpr int kFingerprintPartLength = 16;

// Most bytes the entry points let one pass inflate (META-INF entries and AndroidManifest.xml
// in all). A real APK inflates a few megabytes there; a bomb would otherwise cost seconds.
constexpr uint64_t kPassInflateBudget = uint64_t{128} << 20;

// The pass over an open archive. result receives 20 bytes on success. fingerprint (or null):
// when given (empty), receives the sorted, concatenated 16-byte MD5s of the signature blocks'
// signer certificates. manifest_data/manifest_length (both or neither): when given, the pass
// stops at the root AndroidManifest.xml and hands it out (a host block, see
// HandOutAndroidManifest) without finishing the result. False when MANIFEST.MF or
// AndroidManifest.xml is unusable, or when the archive needs more inflating than one pass may.
[[nodiscard]] bool CalcMfSha1AndFingerprint(ZipArchive* archive, uint8_t result[kMfSha1Length],
                                            std::vector<uint8_t>* fingerprint,
                                            uint8_t** manifest_data, int32_t* manifest_length);

// Entry points: open the archive (UTF-16 path, narrow path handed unchanged to fopen, or a
// memory block read in place), run the pass without manifest outputs within
// kPassInflateBudget, close it. False at once for a missing path/block/result, and when the
// archive cannot be opened.
[[nodiscard]] bool CalcFileMfSha1AndFingerprintW(const char16_t* path,
                                                 uint8_t result[kMfSha1Length],
                                                 std::vector<uint8_t>* fingerprint);
[[nodiscard]] bool CalcFileMfSha1AndFingerprintA(const char* path, uint8_t result[kMfSha1Length],
                                                 std::vector<uint8_t>* fingerprint);
[[nodiscard]] bool CalcBufferMfSha1AndFingerprint(const void* data, int32_t length,
                                                  uint8_t result[kMfSha1Length],
                                                  std::vector<uint8_t>* fingerprint);

// SHA-1 over the sorted digest strings, then the sorted names, all back to back (both lists
// are sorted in place).
[[nodiscard]] bool FinishMfSha1(ByteStringList* digests, ByteStringList* names,
                                uint8_t result[kMfSha1Length]);

}  // namespace nimbix
