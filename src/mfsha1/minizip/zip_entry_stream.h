// Reading the current zip entry: loaded whole into one checked block, or handed out as an
// OpenSSL BIO (over the loaded block, or streaming the live entry when it is too large).
#pragma once

#include <cstdint>

#include <openssl/bio.h>

#include "mfsha1/minizip/zip_archive.h"

namespace nimbix {

// Loads the current entry into a new C-heap block of exactly its uncompressed size and checks
// its CRC-32. 0 with *block/*length set (the caller frees the block with std::free; an empty
// entry gives length 0 and possibly a null block); otherwise *block null, *length 0 and
// kZipNoArchive, kZipShortRead, kZipCrcMismatch, kZipTooLarge (recorded size above
// kZipMaxEntryLoad, or allocation failure) or minizip's code.
[[nodiscard]] int ZipLoadCurrentEntry(ZipArchive* archive, uint8_t** block, int32_t* length);

// Where ZipLoadCurrentEntryInto puts the entry: a block of size + spare bytes (the spare ones
// zeroed) from allocate, released with release on failure; entries recorded above max_size
// are kZipTooLarge.
struct ZipBlockMaker {
  uint8_t* (*allocate)(size_t n);
  void (*release)(void* block);
  size_t spare;
  uint64_t max_size;
};
// ZipLoadCurrentEntry into a block of the maker's, so that a caller handing the bytes on
// needs no second copy. An empty entry gives length 0 and a block of the spare bytes alone.
[[nodiscard]] int ZipLoadCurrentEntryInto(ZipArchive* archive, const ZipBlockMaker& maker,
                                          uint8_t** block, int32_t* length);

// Whether ZipOpenEntryStream would open the current entry, found without holding it: an entry
// it would load is inflated in pieces and its length and CRC-32 compared; one too large to
// load opens as a stream, as there.
[[nodiscard]] bool ZipCheckCurrentEntry(ZipArchive* archive);

// The current entry as a readable stream. Released (BIO first, then an owned block) by
// ZipReleaseEntryStream or the destructor.
struct ZipEntryStream {
  BIO* bio = nullptr;
  uint8_t* block = nullptr;  // the loaded entry when bio is a memory BIO over it
  int32_t block_length = 0;
  bool owns_block = false;

  ZipEntryStream() = default;
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream();
  // True when the stream reads the live entry instead of a loaded block.
  bool streaming() const { return bio != nullptr && block == nullptr; }
};

// Frees the stream's BIO, then its block when owned, and clears every field.
void ZipReleaseEntryStream(ZipEntryStream* stream);

// Opens the current entry as a stream: a memory BIO over the loaded block, or for an entry
// too large to load a "zip method" BIO over the live entry (its CRC-32 is then not checked
// before use). 1 on success; 0 for a damaged or empty entry. The stream must be released
// before the walk moves on.
[[nodiscard]] int ZipOpenEntryStream(ZipArchive* archive, ZipEntryStream* stream);

}  // namespace nimbix
