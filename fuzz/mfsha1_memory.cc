// The APK inspection entry points over arbitrary bytes held in memory: the manifest SHA-1
// with and without the fingerprint, and the AndroidManifest.xml hand-out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mfsha1/android_manifest.h"
#include "mfsha1/mf_sha1.h"
#include "util/host_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  const int32_t length = static_cast<int32_t>(size);
  uint8_t value[nimbix::kMfSha1Length];
  std::vector<uint8_t> fingerprint;
  bool with = nimbix::CalcBufferMfSha1AndFingerprint(data, length, value, &fingerprint);
  if (with && fingerprint.size() % nimbix::kFingerprintPartLength != 0) std::abort();
  // Without the fingerprint the pass only has to survive the input.
  (void)nimbix::CalcBufferMfSha1AndFingerprint(data, length, value, nullptr);

  uint8_t* manifest = nullptr;
  int32_t manifest_length = 0;
  if (nimbix::GetApkAndroidManifestData(nullptr, data, length, &manifest, &manifest_length) == 1) {
    // The block holds the content and four zero bytes after it.
    if (manifest == nullptr || manifest_length <= 0) std::abort();
    for (int i = 0; i < 4; ++i) {
      if (manifest[manifest_length + i] != 0) std::abort();
    }
  }
  nimbix::FreeHostBlock(manifest);
  return 0;
}
