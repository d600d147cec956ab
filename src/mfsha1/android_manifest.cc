#include "mfsha1/android_manifest.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mfsha1/mf_sha1.h"
#include "platform/text.h"
#include "util/host_block.h"

namespace nimbix {

void HandOutAndroidManifest(ZipEntryStream* stream, uint8_t** data, int32_t* length) {
  uint64_t measured = 0;
  char piece[256];
  int count;
  while ((count = BIO_read(stream->bio, piece, sizeof(piece))) > 0) {
    measured += static_cast<uint64_t>(count);
    if (measured > kMaxHandOutLength) break;
  }
  if (count < 0 || measured == 0 || measured > kMaxHandOutLength) {
    ZipReleaseEntryStream(stream);
    return;
  }
  uint8_t* block = AllocHostBlock(measured + 4);
  *data = block;
  if (block == nullptr) {
    ZipReleaseEntryStream(stream);
    return;
  }
  std::memset(block, 0, measured + 4);
  int read = -1;
  if (BIO_reset(stream->bio) == 1) read = BIO_read(stream->bio, block, static_cast<int>(measured));
  ZipReleaseEntryStream(stream);
  // Only the streaming fallback can read differently the second time; hand nothing out then.
  if (read < 0 || static_cast<uint64_t>(read) != measured) {
    FreeHostBlock(block);
    *data = nullptr;
    return;
  }
  *length = read;
}

int GetApkAndroidManifestData(const char16_t* path, const void* buffer, int32_t buffer_length,
                              uint8_t** data, int32_t* length) {
  if (data == nullptr || length == nullptr) return 0;
  ZipArchive* opened = nullptr;
  if (path != nullptr) {
    std::string narrow;
    if (!platform::Utf16ToAnsi(platform::TextArgument(path), &narrow)) return 0;
    opened = ZipOpenPathA(narrow.c_str());
  } else if (buffer != nullptr && buffer_length != 0) {
    opened = ZipOpenMemory(buffer, buffer_length);
  }
  std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(opened);
  if (archive == nullptr) return 0;
  uint8_t result[kMfSha1Length];
  std::vector<uint8_t> fingerprint;
  // Only the manifest is wanted here: an archive without a valid signature still has one.
  (void)CalcMfSha1AndFingerprint(archive.get(), result, &fingerprint, data, length);
  return *data != nullptr && *length != 0 ? 1 : 0;
}

}  // namespace nimbix
