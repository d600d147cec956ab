#include "mfsha1/minizip/zip_entry_stream.h"

#include <cstdlib>

#include "mfsha1/minizip/bio_zip.h"
#include "util/allocation_failure.h"

namespace nimbix {

int ZipLoadCurrentEntry(ZipArchive* archive, uint8_t** block, int32_t* length) {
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
    if (size > kZipMaxEntryLoad) {
      rc = kZipTooLarge;
    } else if (size > 0 && (data = static_cast<uint8_t*>(std::malloc(size))) == nullptr) {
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
    std::free(data);
    return rc;
  }
  *block = data;
  *length = static_cast<int32_t>(size);
  return UNZ_OK;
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
