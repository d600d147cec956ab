/*
 * Serves an archive from memory through minizip's I/O callbacks, read only. MemOpen turns the
 * block record passed as the file name into a heap stream with its own position, which reads and
 * seeks move and MemClose frees. When ZipOpenMemory sets this up, the archive view copies bytes
 * straight from the block and uses the seek and tell here to measure it.
 */
#include "mfsha1/minizip/mem_zip_source.h"

#include <cstring>
#include <new>

namespace nimbix {
namespace {

voidpf ZCALLBACK MemOpen(voidpf, const void* filename, int) {
  auto* block = static_cast<const MemZipBlock*>(filename);
  if (block == nullptr || block->data == nullptr || block->size <= 0) return nullptr;
  // The record's fields are copied, so after this only the bytes themselves must outlive the
  // stream.
  return new (std::nothrow) MemZipSource{block->data, block->size, 0};
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* source = static_cast<MemZipSource*>(stream);
  if (source->position >= source->size) return 0;
  // Positive after the check above: size 100 and position 90 leave 10, so a read of 16 returns 10
  // and the next one 0.
  uLong available = static_cast<uLong>(source->size - source->position);
  uLong count = size < available ? size : available;
  std::memcpy(buf, source->data + source->position, count);
  source->position += static_cast<int32_t>(count);
  return count;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(static_cast<MemZipSource*>(stream)->position);
}

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* source = static_cast<MemZipSource*>(stream);
  // minizip passes relative offsets as unsigned 64-bit values; read them as signed.
  int64_t delta = static_cast<int64_t>(offset);
  int64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = source->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = source->size;
      break;
    default:
      return -1;
  }
  // Positions past the end are accepted (reads there give 0); they must still fit the field.
  if ((delta > 0 && base > INT32_MAX - delta) || (delta < 0 && base + delta < 0)) return -1;
  // A seek of -22 from the end of a 100-byte block arrives as 2^64 - 22 and lands at 78.
  source->position = static_cast<int32_t>(base + delta);
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf stream) {
  delete static_cast<MemZipSource*>(stream);
  return 0;
}

int ZCALLBACK MemError(voidpf, voidpf) {
  return 0;
}

}  // namespace

void FillMemZipSourceFileFunc(zlib_filefunc64_def* table) {
  table->zopen64_file = MemOpen;
  table->zread_file = MemRead;
  table->zwrite_file = MemWrite;
  table->ztell64_file = MemTell;
  table->zseek64_file = MemSeek;
  table->zclose_file = MemClose;
  table->zerror_file = MemError;
  table->opaque = nullptr;
}

}  // namespace nimbix
