/*
 * Implements file access on POSIX calls: opening streams, 64-bit positioning and reads, private
 * folders, deletion and status queries. OpenFile sends read modes through a descriptor that is
 * checked before it becomes a stream, while other modes go straight to fopen. Descriptors opened
 * here are close-on-exec, and each is either handed to a stream or directory object or closed on
 * the failure path. Failures come back as null, false or -1, and paths are refused when empty.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include "util/allocation_failure.h"

namespace nimbix::platform {
namespace {

// Seek64 and ReadAt cast 64-bit offsets to off_t; a 32-bit off_t would cut them off silently.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

// fopen's mode with glibc's close-on-exec flag added.
[[nodiscard]] bool CloseOnExecMode(const char* mode, char (&out)[16]) {
  size_t n = mode != nullptr ? std::strlen(mode) : 0;
  // Room is needed for the added 'e' and the terminator, so a mode may have at most 14 characters;
  // "wb" becomes "wbe".
  if (n == 0 || n + 2 > sizeof out) return false;
  std::memcpy(out, mode, n);
  out[n] = 'e';
  out[n + 1] = '\0';
  return true;
}

[[nodiscard]] bool Stat(const std::string& path, struct stat* st) {
  return !path.empty() && stat(path.c_str(), st) == 0;
}

// The C library's stream, or null; a stream that could not be allocated is noted, since the
// caller would read the null as a file it cannot read.
std::FILE* NotedStream(std::FILE* file) {
  if (file == nullptr && errno == ENOMEM) NoteAllocationFailure();
  return file;
}

// Opens an existing file for reading (mode "r..."): non-blocking, so that a FIFO without a
// writer or a device cannot stall the open, then only a regular file is kept, in blocking mode
// again for the reads that follow.
std::FILE* OpenRegularForReading(const std::string& path, const char* mode) {
  // The access mode of the descriptor must suit the stream's: "r+b" needs O_RDWR, or fdopen
  // refuses it or later writes fail.
  const bool read_write = std::strchr(mode, '+') != nullptr;
  int fd = open(path.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int refused = 0;
  if (fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refused = errno;
  }
  std::FILE* file = refused == 0 ? NotedStream(fdopen(fd, mode)) : nullptr;
  if (file == nullptr) {
    // fdopen takes over the descriptor only on success, so it is closed here. The error is saved
    // first because close may overwrite errno, which would hide the reason from the caller.
    if (refused == 0) refused = errno;
    close(fd);
    errno = refused;
  }
  return file;
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) noexcept {
  char full_mode[16];
  if (path.empty() || !CloseOnExecMode(mode, full_mode)) return nullptr;
  // The plain mode is enough here, since the descriptor is opened with O_CLOEXEC already.
  if (mode[0] == 'r') return OpenRegularForReading(path, mode);
  return std::fopen(path.c_str(), full_mode);
}

std::FILE* CreateExclusiveFile(const std::string& path) noexcept {
  if (path.empty()) return nullptr;
  // O_EXCL makes an existing name fail, a symbolic link included, so nothing already there is
  // opened or truncated. Mode 0600 leaves access to the owner alone.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    // This call created the file, so removing it cannot delete one that existed before.
    unlink(path.c_str());
  }
  return file;
}

int Seek64(std::FILE* file, int64_t offset, int origin) noexcept {
  if (file == nullptr) return -1;
  return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t Tell64(std::FILE* file) noexcept {
  if (file == nullptr) return -1;
  return static_cast<int64_t>(ftello(file));
}

// Reads with pread, which leaves the descriptor's offset where it was. A count below n means the
// end was reached; an error gives -1 even when earlier rounds had read some bytes.
int64_t ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t n) noexcept {
  if (file == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  const int fd = fileno(file);
  if (fd < 0) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    // An offset that passes INT64_MAX partway is the end: no file is that long.
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
    // A request above SSIZE_MAX has no portable result, because the returned count could not
    // express it.
    const size_t want = std::min<size_t>(n - done, SSIZE_MAX);
    const ssize_t got = pread(fd, out + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool RemoveFile(const std::string& path) noexcept {
  return !path.empty() && unlink(path.c_str()) == 0;
}

bool CreatePrivateFolder(const std::string& parent, std::string* path) noexcept {
  if (parent.empty()) return false;
  try {
    std::string pattern = parent;
    if (pattern.back() != '/') pattern += '/';
    pattern += "nimbix-XXXXXX";
    // mkdtemp makes the folder exclusively with mode 0700 under a random name.
    if (mkdtemp(&pattern[0]) == nullptr) return false;
    // mkdtemp has replaced the six X's in place, so pattern now holds the real name. *path changes
    // only on success.
    path->swap(pattern);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

// Empties one level and then removes the folder. unlinkat without AT_REMOVEDIR does not delete
// subfolders, so a folder holding one stays and the final rmdir reports false. Its other entries
// are gone by then.
bool RemoveFolder(const std::string& path) noexcept {
  if (path.empty()) return false;
  // O_NOFOLLOW keeps a symbolic link from having its target folder emptied.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
    } else {
      while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unlinkat(dirfd(dir), name, 0);
      }
      // The directory stream owns fd after fdopendir, so this closes both.
      closedir(dir);
    }
  }
  return rmdir(path.c_str()) == 0;
}

bool GetFileStatus(const std::string& path, FileStatus* out) noexcept {
  struct stat st;
  if (!Stat(path, &st)) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  out->last_write_unix = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->last_write_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  out->change_unix = static_cast<int64_t>(st.st_ctim.tv_sec);
  out->change_nsec = static_cast<int32_t>(st.st_ctim.tv_nsec);
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->is_regular = S_ISREG(st.st_mode);
  out->is_directory = S_ISDIR(st.st_mode);
  return true;
}

bool GetFileStatus32(const std::string& path, FileStatus32* out) noexcept {
  struct stat st;
  // The size must fit the 32-bit field: 2147483647 bytes pass, one more fails and leaves *out
  // untouched.
  if (!Stat(path, &st) || st.st_size > INT32_MAX) return false;
  out->size = static_cast<int32_t>(st.st_size);
  out->last_write_unix = static_cast<int64_t>(st.st_mtime);
  out->is_regular = S_ISREG(st.st_mode);
  out->is_directory = S_ISDIR(st.st_mode);
  return true;
}

bool PathExists(const std::string& path) noexcept {
  struct stat st;
  return Stat(path, &st);
}

}  // namespace nimbix::platform
