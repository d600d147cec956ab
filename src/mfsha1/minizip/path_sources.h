// The path sources for minizip's reader: the C runtime's file table, opened by a narrow path
// in the thread's ANSI code page or by a UTF-16 path.
#pragma once

#include <minizip/ioapi.h>

namespace nimbix {

// Fills minizip's 64-bit I/O table; its open takes a NUL-terminated narrow path whose bytes
// are read in the thread's ANSI code page.
void FillAnsiPathFileFunc(zlib_filefunc64_def* table);

// Fills minizip's 64-bit I/O table; its open takes a NUL-terminated const char16_t* path.
void FillWidePathFileFunc(zlib_filefunc64_def* table);

}  // namespace nimbix
