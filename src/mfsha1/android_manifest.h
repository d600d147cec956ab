// Handing out an APK's root AndroidManifest.xml (the compiled bytes, not decoded) in a block
// from the host allocator, released by ApkFreeData.
#pragma once

#include <cstdint>

#include "mfsha1/minizip/zip_entry_stream.h"

namespace nimbix {

// Largest manifest handed out. A real compiled AndroidManifest.xml is well below a megabyte;
// a larger one is refused before anything is inflated.
constexpr uint64_t kMaxHandOutLength = uint64_t{16} << 20;

// Loads the archive's current entry (the root AndroidManifest.xml) straight into a block of
// its recorded size + 4 zero bytes from AllocHostBlock, with its length and CRC-32 checked,
// and stores the block and the content length. False when the entry is damaged or empty
// (outputs untouched); true with *data still null when it is above kMaxHandOutLength or the
// block cannot be allocated.
[[nodiscard]] bool HandOutAndroidManifest(ZipArchive* archive, uint8_t** data, int32_t* length);

// The work of ApkGetApkAndroidManifestData: opens the APK from path (converted to the thread's
// ANSI code page, so a path it cannot represent does not open) or, when path is null, from
// buffer/buffer_length, and runs the manifest SHA-1 pass up to the root AndroidManifest.xml.
// 1 when *data and *length were set; 0 otherwise. *data must hold null and *length 0.
[[nodiscard]] int GetApkAndroidManifestData(const char16_t* path, const void* buffer,
                                            int32_t buffer_length, uint8_t** data, int32_t* length);

}  // namespace nimbix
