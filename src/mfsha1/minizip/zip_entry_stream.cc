#include "mfsha1/minizip/zip_entry_stream.h"

#include <cstdlib>
#include <cstring>

#include "mfsha1/minizip/bio_zip.h"
#include "util/allocation_failure.h"

namespace nimbix {

namespace {

uint8_t* CAllocate(size_t n) {
  return static_cast<uint8_t*>(std::malloc(n));
}

void CRelease(void* block) {
  std::free(block);
}

constexpr ZipBlockMaker kCHeapBlock{CAllocate, CRelease, 0, kZipMaxEntryLoad};

}  // namespace

int ZipLoadCurrentEntry(ZipArchive* archive, uint8_t** block, int32_t* length) {
  // Without spare bytes an empty entry allocates nothing: its block stays null.
  return ZipLoadCurrentEntryInto(archive, kCHeapBlock, block, length);
}

int ZipLoadCurrentEntryInto(ZipArchive* archive, const ZipBlockMaker& maker, uint8_t** block,
                            int32_t* length) {
  *block = nullptr;
  *length = 0;
  if (archive == nullptr) return kZipNoArchive;
  int rc = ZipOpenCurrentEntry(archive);
  if (rc != UNZ_OK) return rc;

  uint8_t* data = nullptr;
  uint64_t size = 0;
  unz_file_info64 info;
  rc = ZipCurrentEntryInfo(archive, &info);
  if (rc == UNZ_OK) {
    size = info.uncompressed_size;
    // A hostile archive may record any size; above the bound the entry is only streamed.
    if (size > maker.max_size || size > kZipMaxEntryLoad) {
      rc = kZipTooLarge;
    } else if (size + maker.spare > 0 &&
               (data = maker.allocate(static_cast<size_t>(size) + maker.spare)) == nullptr) {
      rc = kZipTooLarge;
    }
  }
  if (rc == UNZ_OK && size > 0) {
    int read = ZipReadCurrentEntry(archive, data, static_cast<unsigned>(size));
    if (read < 0 || static_cast<uint64_t>(read) != size) rc = kZipShortRead;
  }
  // minizip keeps the CRC-32 of what it inflated and, once the whole entry was read, compares
  // it with the recorded one when the entry is closed (UNZ_CRCERROR is -105).
  int closed = ZipCloseCurrentEntry(archive);
  if (rc == UNZ_OK && closed == UNZ_CRCERROR) rc = kZipCrcMismatch;
  if (rc != UNZ_OK) {
    if (data != nullptr) maker.release(data);
    return rc;
  }
  if (maker.spare > 0) std::memset(data + size, 0, maker.spare);
  *block = data;
  *length = static_cast<int32_t>(size);
  return UNZ_OK;
}

bool ZipCheckCurrentEntry(ZipArchive* archive) {
  if (archive == nullptr || ZipOpenCurrentEntry(archive) != UNZ_OK) return false;
  unz_file_info64 info;
  bool ok = ZipCurrentEntryInfo(archive, &info) == UNZ_OK && info.uncompressed_size > 0;
  const bool loadable = ok && info.uncompressed_size <= kZipMaxEntryLoad;
  uint64_t remaining = loadable ? info.uncompressed_size : 0;
  unsigned char buffer[16384];
  while (ok && remaining > 0) {
    const unsigned want =
        remaining < sizeof(buffer) ? static_cast<unsigned>(remaining) : sizeof(buffer);
    const int count = ZipReadCurrentEntry(archive, buffer, want);
    if (count <= 0) {
      ok = false;
    } else {
      remaining -= static_cast<uint64_t>(count);
    }
  }
  const int closed = ZipCloseCurrentEntry(archive);
  return ok && !(loadable && closed == UNZ_CRCERROR);
}

ZipEntryStream::~ZipEntryStream() {
  ZipReleaseEntryStream(this);
}

void ZipReleaseEntryStream(ZipEntryStream* stream) {
  if (stream->bio != nullptr) BIO_free(stream->bio);
  if (stream->owns_block) std::free(stream->block);
  stream->bio = nullptr;
  stream->block = nullptr;
  stream->block_length = 0;
  stream->owns_block = false;
}

int ZipOpenEntryStream(ZipArchive* archive, ZipEntryStream* stream) {
  uint8_t* block = nullptr;
  int32_t length = 0;
  int rc = ZipLoadCurrentEntry(archive, &block, &length);
  if (rc == UNZ_OK) {
    if (length <= 0) {
      std::free(block);
      return 0;  // an empty entry is never handed out as a stream
    }
    // A BIO fails to be made only for want of memory: no damage of the entry.
    BIO* bio = BIO_new_mem_buf(block, length);
    if (bio == nullptr) {
      NoteAllocationFailure();
      std::free(block);
      return 0;
    }
    stream->bio = bio;
    stream->block = block;
    stream->block_length = length;
    stream->owns_block = true;
    return 1;
  }
  if (rc != kZipTooLarge) return 0;

  if (ZipOpenCurrentEntry(archive) != UNZ_OK) return 0;
  BIO* bio = BIO_new(BIO_s_zip());
  if (bio == nullptr) NoteAllocationFailure();
  if (bio == nullptr || BIO_ctrl(bio, kBioZipSetArchive, 0, archive) != 1) {
    if (bio != nullptr) BIO_free(bio);
    // Already failing; the close only releases the entry.
    (void)ZipCloseCurrentEntry(archive);
    return 0;
  }
  stream->bio = bio;
  return 1;
}

}  // namespace nimbix
