// A zip archive opened for reading from a narrow path, a UTF-16 path or a memory block, and
// the walk over its entries in central-directory order.
//
// The handle wraps minizip's reader together with what one inspection pass needs beside it:
// the count of bytes inflated so far, so that a hostile archive (a zip bomb, entries sharing
// their data) cannot make one pass inflate without end.
#pragma once

#include <cstdint>
#include <string>

#include <minizip/unzip.h>

namespace nimbix {

// Result codes added to minizip's own (UNZ_OK, UNZ_END_OF_LIST_OF_FILE, UNZ_PARAMERROR...).
constexpr int kZipNoArchive = -102;       // null archive handle
constexpr int kZipShortRead = -103;       // fewer bytes than the entry's recorded size
constexpr int kZipCrcMismatch = -105;     // CRC-32 of the bytes differs from the recorded one
constexpr int kZipTooLarge = -110;        // the entry cannot be loaded into one block
constexpr int kZipBudgetExceeded = -111;  // the pass has inflated all it may

// Largest recorded size an entry may be loaded with into one block; a larger entry is read
// as a stream. No real APK entry comes near it (the packet layer uses the same bound).
constexpr uint64_t kZipMaxEntryLoad = uint64_t{256} << 20;
// Most bytes one archive handle may inflate in all, over every entry it reads.
constexpr uint64_t kZipInflateBudget = uint64_t{1} << 30;

struct ZipArchive;

// Opens an archive whose path bytes go unchanged to fopen. Null on failure.
[[nodiscard]] ZipArchive* ZipOpenPathA(const char* path);
// Opens an archive by UTF-16 path. Null on failure or for a path that cannot be converted.
[[nodiscard]] ZipArchive* ZipOpenPathW(const char16_t* path);
// Opens an archive held in memory; the block is read in place and must stay valid and
// unchanged until the archive is closed. Null for a null block, a length <= 0 or no archive.
[[nodiscard]] ZipArchive* ZipOpenMemory(const void* data, int32_t size);
// Closes the archive (any open entry too). minizip's result; kZipNoArchive for null.
[[nodiscard]] int ZipCloseArchive(ZipArchive* archive);

// Moves to the first / next entry. UNZ_OK, UNZ_END_OF_LIST_OF_FILE at the end, another
// minizip code on a damaged central directory, -103 for a null handle.
[[nodiscard]] int ZipGoToFirstEntry(ZipArchive* archive);
[[nodiscard]] int ZipGoToNextEntry(ZipArchive* archive);

// The number of entries the central directory records (as the archive claims it; 0 for null).
uint64_t ZipEntryCount(ZipArchive* archive);

// The current entry's name: at most 256 bytes, ASCII letters lowered. On failure the name is
// emptied and minizip's code returned.
[[nodiscard]] int ZipCurrentEntryName(ZipArchive* archive, std::string* name);
// The current entry's central-directory record (sizes, CRC-32). minizip's code.
[[nodiscard]] int ZipCurrentEntryInfo(ZipArchive* archive, unz_file_info64* info);

// Opens / closes the current entry for reading (no password, inflated). minizip's codes.
[[nodiscard]] int ZipOpenCurrentEntry(ZipArchive* archive);
[[nodiscard]] int ZipCloseCurrentEntry(ZipArchive* archive);
// Reads up to n inflated bytes of the open entry: the count (0 at its end) or a negative
// code. Every byte counts against the archive's inflate budget: a read is cut at the budget
// (the archive is marked exceeded when the entry goes on beyond it), and once it is spent the
// read answers kZipBudgetExceeded.
[[nodiscard]] int ZipReadCurrentEntry(ZipArchive* archive, void* buffer, unsigned n);

// True once a read was refused because the inflate budget was spent.
bool ZipBudgetExceeded(const ZipArchive* archive);
// Bytes inflated through this handle so far.
uint64_t ZipInflatedBytes(const ZipArchive* archive);
// Replaces the inflate budget (tests use a small one to reach the bound cheaply).
void ZipSetInflateBudget(ZipArchive* archive, uint64_t budget);

// Closes an archive when it goes out of scope.
struct ZipArchiveCloser {
  // Teardown: a failed close leaves nothing to undo.
  void operator()(ZipArchive* archive) const { (void)ZipCloseArchive(archive); }
};

}  // namespace nimbix
