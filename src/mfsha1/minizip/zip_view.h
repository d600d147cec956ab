// The view of an archive that minizip's reader is given: an I/O table over a path or memory
// source that finds the end records itself and shows minizip an archive it reads as written.
//
// minizip 1.1 looks for the end record only in the last 65,535 bytes (a longer comment hides
// it), never at offset 0 (an archive without entries does not open), takes a record cut short
// by the end of the file for a whole one, and on LP64 systems never applies the Zip64 extra
// field of a central-directory record (it compares the 32-bit placeholder with
// (unsigned long)-1). The view therefore shows:
//   - one zero byte first, only when the end records start at offset 0;
//   - the archive's bytes up to its end records, where a central-directory record's 32-bit
//     placeholder (0xFFFFFFFF) of a size or an offset reads as the value of its Zip64 extra
//     field when that value fits in 32 bits;
//   - end records of its own in the Zip64 form (no comment), which minizip finds at once.
// minizip then computes every offset as the archive records it (shifted by the leading byte).
#pragma once

#include <cstdint>

#include <minizip/ioapi.h>

namespace nimbix {

// Where the view looks for the end record: the record itself and the longest comment.
constexpr uint64_t kZipEndSearchBytes = 22 + 0xFFFF;

// The source under a view.
struct ZipViewSource {
  zlib_filefunc64_def table;  // the path or memory source's I/O table
  // Reads through a window of the view's own, so that walking the central directory and the
  // entries costs no seek of the source per read (each seek of a C-runtime file is a system
  // call).
  bool windowed = false;
  // Positioned reads of the source's stream (the count, below n only at the end, or -1 on an
  // error), used in place of the table's seek and read when set.
  int64_t (*read_at)(voidpf stream, uint64_t at, void* buffer, uint64_t n) = nullptr;
  // A memory source's block, read in place by the view without going through the table.
  const uint8_t* block = nullptr;
  uint64_t block_size = 0;
  // The view the table opened and has not closed yet (null: none).
  void* open_view = nullptr;
  // Set once the table has built a view (its end records checked as minizip checks them), and
  // when a read through it failed other than for want of memory.
  bool view_built = false;
  bool read_failed = false;
};

// Fills `table` with the view over `source`, which must outlive every stream the table opens.
// The table's open takes what the source's open takes; it fails (null) when the source's does,
// or when the archive has no complete, consistent end record in its last kZipEndSearchBytes
// bytes.
void FillZipViewFileFunc(zlib_filefunc64_def* table, const ZipViewSource* source);

// After minizip failed to open an archive over source: closes the view it left open and
// reports whether the failure was one of memory. minizip 1.1 closes its stream on every failure
// of its open except a failed allocation of its own; and over a view that was built and read
// without error, the only checks minizip can fail are its allocations.
bool OpenFailedForMemory(ZipViewSource* source);

}  // namespace nimbix
