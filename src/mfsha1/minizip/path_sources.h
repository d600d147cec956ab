// The path sources for minizip's reader: the C runtime's file table, opened by a narrow path
// in the thread's ANSI code page or by a UTF-16 path.
#pragma once

#include <cstdint>

#include <minizip/ioapi.h>

namespace nimbix {

// Fills minizip's 64-bit I/O table; its open takes a NUL-terminated narrow path whose bytes
// are read in the thread's ANSI code page.
void FillAnsiPathFileFunc(zlib_filefunc64_def* table);

// Fills minizip's 64-bit I/O table; its open takes a NUL-terminated const char16_t* path.
void FillWidePathFileFunc(zlib_filefunc64_def* table);

// Positioned read of a stream either table opened, without seeking: the count (below n only at
// the end of the file) or -1 on an error.
int64_t PathReadAt(voidpf stream, uint64_t at, void* buffer, uint64_t n);

}  // namespace nimbix
