// The fingerprint and APK exports: argument checks, then one call into src/mfsha1, then the
// results copied out; every block handed to the host comes from AllocHostBlock.
#include <cstring>
#include <vector>

#include "api/export_guard.h"
#include "api/text_arguments.h"
#include "mfsha1/android_manifest.h"
#include "mfsha1/mf_sha1.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"
#include "util/host_block.h"

namespace {

// Copies the results out; the outputs stay untouched unless the block could be made.
int32_t HandOutResults(const uint8_t* value, const std::vector<uint8_t>& fingerprint, uint8_t* sha1,
                       uint32_t sha1_size, uint8_t** finger_print, int32_t* finger_print_length) {
  // The block is made before any output is written, which is what keeps a failed call from leaving
  // the host with half a result. An empty fingerprint still asks for a block, of size 0, and a
  // null answer counts as failure.
  uint8_t* block = nimbix::AllocHostBlock(fingerprint.size());
  if (block == nullptr) return 0;
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for 0 bytes.
  if (!fingerprint.empty()) std::memcpy(block, fingerprint.data(), fingerprint.size());
  // The shorter of the two lengths is copied: a small host buffer gets the leading bytes of the
  // digest, and a larger one keeps its old contents past the end of it.
  std::memcpy(sha1, value, sha1_size < nimbix::kMfSha1Length ? sha1_size : nimbix::kMfSha1Length);
  *finger_print = block;
  *finger_print_length = static_cast<int32_t>(fingerprint.size());
  return 1;
}

}  // namespace

extern "C" {

NIMBIX_API int32_t CloudQueryCalcBufferMfSha1AndFingerprint(const void* apk, int32_t apk_length,
                                                            uint8_t* sha1, uint32_t sha1_size,
                                                            uint8_t** finger_print,
                                                            int32_t* finger_print_length) {
  // All output pointers are checked here, so HandOutResults can write through them without testing
  // again.
  if (apk == nullptr || apk_length == 0 || sha1 == nullptr || sha1_size == 0 ||
      finger_print == nullptr || finger_print_length == nullptr) {
    return 0;
  }
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    uint8_t value[nimbix::kMfSha1Length];
    std::vector<uint8_t> fingerprint;
    // The results land in locals first, so a failed calculation returns 0 with the host's outputs
    // unchanged.
    if (!nimbix::CalcBufferMfSha1AndFingerprint(apk, apk_length, value, &fingerprint)) return 0;
    return HandOutResults(value, fingerprint, sha1, sha1_size, finger_print, finger_print_length);
  });
}

NIMBIX_API int32_t CloudQueryCalcFileMfSha1AndFingerprintW(const NimbixChar16* path, uint8_t* sha1,
                                                           uint32_t sha1_size,
                                                           uint8_t** finger_print,
                                                           int32_t* finger_print_length) {
  if (path == nullptr || sha1 == nullptr || sha1_size == 0 || finger_print == nullptr ||
      finger_print_length == nullptr) {
    return 0;
  }
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    // A resource-number pointer reads as an empty path, which opens nothing.
    std::u16string text(nimbix::platform::TextArgument(nimbix::Utf16Of(path)));
    uint8_t value[nimbix::kMfSha1Length];
    std::vector<uint8_t> fingerprint;
    if (!nimbix::CalcFileMfSha1AndFingerprintW(text.c_str(), value, &fingerprint)) return 0;
    return HandOutResults(value, fingerprint, sha1, sha1_size, finger_print, finger_print_length);
  });
}

NIMBIX_API int32_t ApkGetApkAndroidManifestData(const NimbixChar16* apk_path,
                                                const void* apk_buffer, int32_t apk_buffer_length,
                                                uint8_t** data, int32_t* length) {
  // The host must pass a null pointer and a zero length. A pair still holding an earlier result is
  // refused, so that block's only pointer is not overwritten; the host has to reset both before
  // reusing them.
  if (data == nullptr || length == nullptr || *data != nullptr || *length != 0) return 0;
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    // The path and the buffer go on unchecked, null included; choosing between them is left to
    // GetApkAndroidManifestData, which also fills data and length.
    return nimbix::GetApkAndroidManifestData(nimbix::Utf16Of(apk_path), apk_buffer,
                                             apk_buffer_length, data, length);
  });
}

NIMBIX_API int32_t ApkFreeData(void* data) {
  // Null returns 0, so a result of 1 means a block was released. The pointer must be one from
  // AllocHostBlock and must not be used afterwards.
  if (data == nullptr) return 0;
  return nimbix::Guarded<int32_t>(0, [&] {
    nimbix::FreeHostBlock(data);
    return 1;
  });
}

}  // extern "C"
