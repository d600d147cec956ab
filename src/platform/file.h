// Files by path. Native paths are UTF-8 byte strings (on Windows converted to UTF-16 for the
// wide calls); the UTF-16 and ANSI forms are converted to them first. Files are opened
// close-on-exec (non-inheritable handles on Windows), so no program started by the host
// inherits them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbix::platform {

// fopen on a native path with a C mode ("rb", "r+b", "wb", ...). Null on failure. A read mode
// ("r...") opens only a regular file: a FIFO, a device or a folder is refused at once, without
// waiting for a writer or reading from the device (on Windows: anything that is not a file on
// a disk, such as NUL, a console or a pipe).
[[nodiscard]] std::FILE* OpenFile(const std::string& path, const char* mode) noexcept;

// OpenFile on a NUL-terminated UTF-16 path (strict conversion: a path with an unpaired
// surrogate does not open). Null for a null path.
[[nodiscard]] std::FILE* OpenFileW(const char16_t* path, const char* mode) noexcept;

// OpenFile on a path in the thread's ANSI code page (characters it could not represent have
// already become '?', so such a path names another file).
[[nodiscard]] std::FILE* OpenFileAnsi(const std::string& ansi_path, const char* mode) noexcept;

// Converts a path in the thread's ANSI code page to the native form. False when the code page
// is unusable.
[[nodiscard]] bool AnsiPathToNative(const std::string& ansi_path, std::string* native) noexcept;

// Creates a new file for writing that nobody else can read: fails when anything (a symbolic
// link included) already exists at the path, with errno EEXIST. POSIX: permissions 0600.
// Windows: CREATE_NEW without sharing, so nobody else opens it while it is written; the file
// takes the folder's inherited permissions, which for the upload's private folder are the
// owner's alone. Used for the upload's temporary packages. Null on failure.
[[nodiscard]] std::FILE* CreateExclusiveFile(const std::string& path) noexcept;

// 64-bit seek (SEEK_SET, SEEK_CUR, SEEK_END) and tell on an open file; Seek64 returns 0 on
// success and -1 on failure, Tell64 the position or -1, like fseek and ftell.
[[nodiscard]] int Seek64(std::FILE* file, int64_t offset, int origin) noexcept;
int64_t Tell64(std::FILE* file) noexcept;

// Positioned read of an open file: up to n bytes from byte offset `offset` into buffer, through
// the file's descriptor (POSIX pread; Windows ReadFile with the offset in an OVERLAPPED), so no
// seek is made. The stream's buffer is bypassed, so do not mix these with the stream's own
// reads; its position is left alone on POSIX systems and unspecified on Windows. Reads on until
// n bytes or the end of the file: the count is below n only at the end (0 at or past it). -1 on
// a read error, a null file or an offset beyond INT64_MAX.
[[nodiscard]] int64_t ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t n) noexcept;

// Removes a file (not a folder). False when it could not be removed.
[[nodiscard]] bool RemoveFile(const std::string& path) noexcept;

// Creates a new folder under parent that only its owner can enter, with a unique name
// ("nimbix-" and random letters) that did not exist before; *path is its path. POSIX:
// permissions 0700. Windows: a protected DACL with one entry, full access for the user this
// process runs as, inherited by what is created inside. Used for the files of one upload, so
// that nobody else can reach them by name. False on failure.
[[nodiscard]] bool CreatePrivateFolder(const std::string& parent, std::string* path) noexcept;

// Removes a folder together with the files directly inside it (links are removed, not
// followed; subfolders are not entered). False when the folder could not be removed.
[[nodiscard]] bool RemoveFolder(const std::string& path) noexcept;

// What the C library's file-status call reports, symbolic links followed. On Windows the
// device is the volume serial number, the inode the file index, and the change time the
// NTFS change time (the last write when the file system has none).
struct FileStatus {
  uint64_t size = 0;  // bytes
  int64_t last_write_unix = 0;
  int32_t last_write_nsec = 0;  // the nanoseconds within last_write_unix
  int64_t change_unix = 0;      // last status change
  int32_t change_nsec = 0;
  uint64_t device = 0;  // with inode: which file this is, whatever its name
  uint64_t inode = 0;
  bool is_regular = false;
  bool is_directory = false;
};

// File status with the 64-bit size. False when nothing exists at the path.
[[nodiscard]] bool GetFileStatus(const std::string& path, FileStatus* out) noexcept;
[[nodiscard]] bool GetFileStatusW(const char16_t* path, FileStatus* out) noexcept;

// File status with the 32-bit size of the narrow C-library call: also false (overflow) for a
// file of 2^31 bytes or more.
struct FileStatus32 {
  int32_t size = 0;
  int64_t last_write_unix = 0;
  bool is_regular = false;
  bool is_directory = false;
};
[[nodiscard]] bool GetFileStatus32(const std::string& path, FileStatus32* out) noexcept;

// Whether a file or folder exists at the path (symbolic links followed).
bool PathExists(const std::string& path) noexcept;

}  // namespace nimbix::platform
