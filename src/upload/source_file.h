// File access and text conversion as the upload family needs them: its paths are narrow
// texts in the thread's ANSI code page, while the digest routines take UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbix {

// Converts a narrow text from the thread's ANSI code page to UTF-8. False when it does not
// convert.
[[nodiscard]] bool NarrowToUtf8(const std::string& narrow, std::string* utf8);

struct SourceFileStat {
  uint64_t size = 0;
  int64_t mtime = 0;  // last write, seconds since 1970
  int32_t mtime_nsec = 0;
  int64_t ctime = 0;  // last status change
  int32_t ctime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool is_regular = false;
};

// Status of the file at a narrow path, with its 64-bit size. False when there is none.
[[nodiscard]] bool StatNarrowPath(const std::string& narrow_path, SourceFileStat* out);

// Whether the file at a narrow path is a regular file that opens for reading. Anything else
// (a folder, a FIFO, a device) is refused from its status alone, so nothing blocks on it.
bool IsReadableRegularFile(const std::string& narrow_path);

// The file's size as a 32-bit status call reports it: -1 when the file is missing or holds
// 2 GiB or more.
int32_t FileSize32(const std::string& narrow_path);

// Opens the file at a narrow path for binary reading; null when it cannot be opened.
FILE* OpenNarrowForRead(const std::string& narrow_path);

// Creates a new file at a native (UTF-8) path for binary writing, readable only by its owner;
// never opens an existing name and never follows a symbolic link. *exists is set when the name
// was taken. Null on failure.
FILE* CreateExclusiveForWrite(const std::string& native_path, bool* exists);

// Gives an open stream a larger buffer, so that the many small reads and writes of a chunk
// or container become few system calls. buffer must outlive the stream (close it first).
// What is read or written does not change.
struct StreamBuffer {
  static constexpr size_t kSize = 64 * 1024;
  char bytes[kSize];
  void Attach(FILE* stream) { std::setvbuf(stream, bytes, _IOFBF, kSize); }
};

// Last-write time of the file as local time in the zip format's packed DOS date (high 16
// bits) and time (low 16 bits); 0 when the file cannot be found.
uint32_t FileDosDateTime(const std::string& narrow_path);

}  // namespace nimbix
