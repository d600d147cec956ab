// The memory window: an I/O table that lets minizip's writer build an archive inside a
// caller's fixed-size block (the upload packaging writes its one-entry archives with it).
//
//   MemZipWindow window{};
//   MemZipWindowInit(&window, block, capacity);
//   zlib_filefunc_def table;
//   FillMemZipWindowFileFunc(&table);
//   zipFile zip = zipOpen2(reinterpret_cast<const char*>(&window), APPEND_STATUS_CREATE,
//                          nullptr, &table);
//   ... zipOpenNewFileInZip / zipWriteInFileInZip / zipCloseFileInZip / zipClose ...
//   // on success window.written is the archive's size
#pragma once

#include <cstdint>

#include <minizip/ioapi.h>

namespace nimbix {

// Error value set after an invalid access (as the C runtime's EACCES).
constexpr int32_t kMemZipWindowError = 13;

struct MemZipWindow {
  uint8_t* begin;
  uint8_t* end;       // begin + capacity
  uint32_t position;  // next byte written or read
  uint32_t written;   // highest position reached by a write: the archive size once closed
  int32_t error;      // 0, or kMemZipWindowError after an invalid access
};

// Sets the window over block[0, capacity); the caller zeroes the record first.
void MemZipWindowInit(MemZipWindow* window, uint8_t* block, uint32_t capacity);

// Fills minizip's 32-bit-offset I/O table with the window operations and a null opaque value.
// The table's open takes the MemZipWindow* as its path argument; an empty or already used
// window cannot be opened. A write that does not fit is cut short, so minizip's writer fails.
void FillMemZipWindowFileFunc(zlib_filefunc_def* table);

}  // namespace nimbix
