/*
 * Lets minizip read and write inside a fixed block, with the caller's window record itself serving
 * as the stream. Opening allocates nothing and closing frees nothing, so the record and its block
 * must outlive the archive handle. Reads, writes and seeks share one position, while a separate
 * high mark keeps the archive's size. The record must be zeroed, then initialised, then opened.
 */
#include "mfsha1/minizip/mem_zip_window.h"

#include <cstring>

namespace nimbix {
namespace {

uint64_t Capacity(const MemZipWindow* window) {
  return static_cast<uint64_t>(window->end - window->begin);
}

// Checks the window before every operation; an invalid one is marked with the error value.
bool Valid(MemZipWindow* window) {
  if (window->begin != nullptr && window->end >= window->begin &&
      window->position <= Capacity(window)) {
    return true;
  }
  // Only the bounds are tested here; an error left by an earlier seek does not stop later
  // operations and is reported by WindowError.
  window->error = kMemZipWindowError;
  return false;
}

voidpf ZCALLBACK WindowOpen(voidpf, const char* filename, int) {
  // minizip hands the path through unread, so it can carry the window's address.
  auto* window = reinterpret_cast<MemZipWindow*>(const_cast<char*>(filename));
  if (window == nullptr || window->begin == nullptr || window->begin >= window->end ||
      window->position != 0 || window->error != 0) {
    return nullptr;
  }
  return window;
}

uLong ZCALLBACK WindowRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* window = static_cast<MemZipWindow*>(stream);
  if (window == nullptr || !Valid(window)) return 0;
  uint64_t remaining = Capacity(window) - window->position;
  uLong count = size < remaining ? size : static_cast<uLong>(remaining);
  if (count == 0) return 0;
  std::memcpy(buf, window->begin + window->position, count);
  window->position += static_cast<uint32_t>(count);
  return count;
}

uLong ZCALLBACK WindowWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* window = static_cast<MemZipWindow*>(stream);
  if (window == nullptr || !Valid(window)) return 0;
  uint64_t remaining = Capacity(window) - window->position;
  // With capacity 100 and position 90, a write of 16 stores 10 bytes and returns 10; the error
  // field stays 0, so the short count is the only sign.
  uLong count = size < remaining ? size : static_cast<uLong>(remaining);
  if (count == 0) return 0;
  std::memcpy(window->begin + window->position, buf, count);
  window->position += static_cast<uint32_t>(count);
  // minizip seeks back to fill in an entry's header. After 500 bytes, a 12-byte write at 14 leaves
  // position at 26 but must leave written at 500.
  if (window->position > window->written) window->written = window->position;
  return count;
}

long ZCALLBACK WindowTell(voidpf, voidpf stream) {
  auto* window = static_cast<MemZipWindow*>(stream);
  if (window == nullptr || !Valid(window)) return -1;
  return static_cast<long>(window->position);
}

long ZCALLBACK WindowSeek(voidpf, voidpf stream, uLong offset, int origin) {
  auto* window = static_cast<MemZipWindow*>(stream);
  if (window == nullptr || !Valid(window)) return -1;
  uint64_t capacity = Capacity(window);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      // With capacity 100 this accepts 0 to 99, while a relative seek may also land on 100.
      if (offset < capacity) {
        window->position = static_cast<uint32_t>(offset);
        return 0;
      }
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      if (offset <= capacity && window->position + offset <= capacity) {
        window->position += static_cast<uint32_t>(offset);
        return 0;
      }
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      // The end is that of the block, not of the written bytes, and the offset is ignored.
      window->position = static_cast<uint32_t>(capacity);
      return 0;
    default:
      return -1;
  }
  // Out-of-range seeks arrive here with the position unchanged; an unknown origin returns earlier
  // and sets no error.
  window->error = kMemZipWindowError;
  return -1;
}

int ZCALLBACK WindowClose(voidpf, voidpf stream) {
  return stream != nullptr ? 0 : -1;
}

int ZCALLBACK WindowError(voidpf, voidpf stream) {
  auto* window = static_cast<MemZipWindow*>(stream);
  if (window == nullptr || !Valid(window)) return -1;
  return window->error;
}

}  // namespace

void MemZipWindowInit(MemZipWindow* window, uint8_t* block, uint32_t capacity) {
  // Only the bounds are set. Stale values in the other fields could make WindowOpen refuse the
  // window or leave written too high.
  window->begin = block;
  window->end = block + capacity;
}

void FillMemZipWindowFileFunc(zlib_filefunc_def* table) {
  table->zopen_file = WindowOpen;
  table->zread_file = WindowRead;
  table->zwrite_file = WindowWrite;
  table->ztell_file = WindowTell;
  table->zseek_file = WindowSeek;
  table->zclose_file = WindowClose;
  table->zerror_file = WindowError;
  table->opaque = nullptr;
}

}  // namespace nimbix
