/*
 * Gives minizip file access by path, mixing its stock stdio callbacks with the platform's open,
 * tell and seek. Both public fill functions build the same table and differ only in how the open
 * callback reads the path pointer. Every stream is a FILE*, which the stock read, write and close
 * callbacks also expect.
 */
#include "mfsha1/minizip/path_sources.h"

#include <cstdio>
#include <string>

#include "platform/file.h"

namespace nimbix {
namespace {

const char* ModeOf(int mode) {
  // This test comes first because minizip's reader also sets the existing flag; tested later, a
  // plain read would open as "r+b" and need write access.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) return "rb";
  if (mode & ZLIB_FILEFUNC_MODE_EXISTING) return "r+b";
  if (mode & ZLIB_FILEFUNC_MODE_CREATE) return "wb";
  return nullptr;
}

voidpf ZCALLBACK AnsiOpen(voidpf, const void* filename, int mode) {
  const char* how = ModeOf(mode);
  // The null test must precede the std::string, which cannot be built from a null pointer.
  if (filename == nullptr || how == nullptr) return nullptr;
  return platform::OpenFileAnsi(std::string(static_cast<const char*>(filename)), how);
}

voidpf ZCALLBACK WideOpen(voidpf, const void* filename, int mode) {
  const char* how = ModeOf(mode);
  if (filename == nullptr || how == nullptr) return nullptr;
  return platform::OpenFileW(static_cast<const char16_t*>(filename), how);
}

ZPOS64_T ZCALLBACK FileTell(voidpf, voidpf stream) {
  int64_t position = platform::Tell64(static_cast<std::FILE*>(stream));
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK FileSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int how;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      how = SEEK_SET;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      how = SEEK_CUR;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      how = SEEK_END;
      break;
    default:
      return -1;
  }
  // The cast restores negative offsets: 2^64 - 22 from the end becomes -22.
  return platform::Seek64(static_cast<std::FILE*>(stream), static_cast<int64_t>(offset), how);
}

void FillPathFileFunc(zlib_filefunc64_def* table, open64_file_func open) {
  // The C runtime's table (fread, fwrite, fclose, ferror), with the platform's open and
  // 64-bit positioning.
  fill_fopen64_filefunc(table);
  // These follow the stock fill because it sets the same three entries and would overwrite them.
  table->zopen64_file = open;
  table->ztell64_file = FileTell;
  table->zseek64_file = FileSeek;
}

}  // namespace

void FillAnsiPathFileFunc(zlib_filefunc64_def* table) {
  FillPathFileFunc(table, AnsiOpen);
}

void FillWidePathFileFunc(zlib_filefunc64_def* table) {
  FillPathFileFunc(table, WideOpen);
}

int64_t PathReadAt(voidpf stream, uint64_t at, void* buffer, uint64_t n) {
  // The stream must come from one of the opens above, since it is cast to FILE* unchecked.
  return platform::ReadAt(static_cast<std::FILE*>(stream), at, buffer, static_cast<size_t>(n));
}

}  // namespace nimbix
