// Handing out an APK's root AndroidManifest.xml (the compiled bytes, not decoded) in a block
// from the host allocator, released by ApkFreeData.
#pragma once

#include <cstdint>

#include "mfsha1/minizip/zip_entry_stream.h"

namespace nimbix {

// Largest manifest handed out: the same bound as for loading any entry.
constexpr uint64_t kMaxHandOutLength = kZipMaxEntryLoad;

// Measures the opened AndroidManifest.xml stream, allocates measured + 4 zeroed bytes with
// AllocHostBlock, reads the entry into it and stores the block and its content length. On any
// failure *data stays null and *length 0 (a block already made is released). Releases the
// stream in every case.
void HandOutAndroidManifest(ZipEntryStream* stream, uint8_t** data, int32_t* length);

// The work of ApkGetApkAndroidManifestData: opens the APK from path (converted to the thread's
// ANSI code page, so a path it cannot represent does not open) or, when path is null, from
// buffer/buffer_length, and runs the manifest SHA-1 pass up to the root AndroidManifest.xml.
// 1 when *data and *length were set; 0 otherwise. *data must hold null and *length 0.
[[nodiscard]] int GetApkAndroidManifestData(const char16_t* path, const void* buffer,
                                            int32_t buffer_length, uint8_t** data, int32_t* length);

}  // namespace nimbix
