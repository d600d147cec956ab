// The memory source for minizip's reader: an I/O table that reads an archive in place from a
// caller's block, never copying the block.
#pragma once

#include <cstdint>

#include <minizip/ioapi.h>

namespace nimbix {

// What ZipOpenMemory hands to minizip's open as its "file name".
struct MemZipBlock {
  const uint8_t* data;
  int32_t size;
};

// Per-open state of the memory source (one per opened archive).
struct MemZipSource {
  const uint8_t* data;
  int32_t size;
  int32_t position;
};

// Fills minizip's 64-bit I/O table with the memory source operations. The table's open takes
// a MemZipBlock*; a null block, a null data pointer or a size <= 0 yields no stream.
void FillMemZipSourceFileFunc(zlib_filefunc64_def* table);

}  // namespace nimbix
