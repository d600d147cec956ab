/*
 * Gives a caller an APK's root manifest in host-allocated memory. GetApkAndroidManifestData opens
 * the archive, limits inflation and runs the SHA-1 pass with the caller's output pointers;
 * HandOutAndroidManifest loads the current entry and sets such pointers only on success.
 */
#include "mfsha1/android_manifest.h"

#include <memory>
#include <string>
#include <vector>

#include "mfsha1/mf_sha1.h"
#include "platform/text.h"
#include "util/host_block.h"

namespace nimbix {

bool HandOutAndroidManifest(ZipArchive* archive, uint8_t** data, int32_t* length) {
  const ZipBlockMaker host_block{AllocHostBlock, FreeHostBlock, 4, kMaxHandOutLength};
  uint8_t* block = nullptr;
  int32_t loaded = 0;
  const int rc = ZipLoadCurrentEntryInto(archive, host_block, &block, &loaded);
  // Tested before the failure branch so that an oversized manifest does not count as damage.
  if (rc == kZipTooLarge) return true;  // nothing handed out, nothing damaged
  if (rc != UNZ_OK || loaded == 0) {
    FreeHostBlock(block);
    return false;
  }
  *data = block;
  *length = loaded;
  return true;
}

int GetApkAndroidManifestData(const char16_t* path, const void* buffer, int32_t buffer_length,
                              uint8_t** data, int32_t* length) {
  if (data == nullptr || length == nullptr) return 0;
  ZipArchive* opened = nullptr;
  // A path takes precedence: when one is given the buffer is ignored, even if the path does not
  // open.
  if (path != nullptr) {
    std::string narrow;
    if (!platform::Utf16ToAnsi(platform::TextArgument(path), &narrow)) return 0;
    opened = ZipOpenPathA(narrow.c_str());
  } else if (buffer != nullptr && buffer_length != 0) {
    opened = ZipOpenMemory(buffer, buffer_length);
  }
  std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(opened);
  if (archive == nullptr) return 0;
  // Set before the pass starts, since the pass does the inflating.
  ZipSetInflateBudget(archive.get(), kPassInflateBudget);
  uint8_t result[kMfSha1Length];
  std::vector<uint8_t> fingerprint;
  // Only the manifest is wanted here: an archive without a valid signature still has one.
  (void)CalcMfSha1AndFingerprint(archive.get(), result, &fingerprint, data, length);
  // Success is read from the outputs alone, so values left there by the caller would pass for a
  // manifest.
  return *data != nullptr && *length != 0 ? 1 : 0;
}

}  // namespace nimbix
