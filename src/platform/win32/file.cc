/*
 * Implements file access on Win32 handles: C streams, positioned reads, private folders, removal
 * and status queries. Paths are converted with ToWide before they reach the system, and an empty
 * one is refused. Opening goes from a mode string to CreateFileW arguments, then to a C runtime
 * descriptor and a stream; ownership of the handle moves along that chain, so a failure must close
 * whatever holds it at that moment. The status queries all rest on GetFileStatus, which works on
 * one open handle so that its fields describe the same file.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/path.h"
#include "platform/system_random.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {
namespace {

// The C library's errno for the failures callers tell apart.
void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    default:
      // Other errors, a full disk or a malformed name for instance, all read as EINVAL, so errno
      // does not tell them apart.
      errno = EINVAL;
  }
}

// What an fopen mode asks of CreateFileW and of the C runtime's descriptor.
struct OpenRequest {
  DWORD access = 0;
  DWORD disposition = 0;
  int crt_flags = 0;
};

[[nodiscard]] bool ParseMode(const char* mode, OpenRequest* request) {
  if (mode == nullptr) return false;
  // The first letter picks the case, while '+' and 't' may stand anywhere after it: "r+b" gives
  // read and write access, OPEN_EXISTING and _O_RDWR | _O_BINARY. Without a 't' the stream is
  // binary.
  const bool update = std::strchr(mode, '+') != nullptr;
  const int text = std::strchr(mode, 't') != nullptr ? _O_TEXT : _O_BINARY;
  switch (mode[0]) {
    case 'r':
      request->access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
      request->disposition = OPEN_EXISTING;
      request->crt_flags = update ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      request->access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      request->disposition = CREATE_ALWAYS;
      request->crt_flags = update ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      request->access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      // Keeps existing content; _O_APPEND makes the C runtime move to the end before each write,
      // so no seek is needed here.
      request->disposition = OPEN_ALWAYS;
      request->crt_flags = (update ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      break;
    default:
      return false;
  }
  request->crt_flags |= text;
  return true;
}

// A stream over a handle; the stream owns the handle from then on, and on failure the handle
// is closed.
std::FILE* StreamOf(HANDLE handle, int crt_flags, const char* mode) {
  // On success the descriptor owns the handle, and from then on _close alone must release it; a
  // CloseHandle as well would close it twice.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) {
    // A stream that could not be allocated is no file that cannot be opened.
    if (errno == ENOMEM) NoteAllocationFailure();
    _close(fd);
  }
  return file;
}

// Whether an open handle is a file on a disk (not a folder, a device, a pipe or a console).
bool IsRegularFile(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so one is taken off when the signs differ and a remainder
  // is left: -5 / 10 gives 0, floored to -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// FILETIME ticks as Unix seconds and the nanoseconds within them.
void ToUnix(int64_t ticks, int64_t* seconds, int32_t* nsec) {
  // Flooring keeps the nanoseconds non-negative for dates before 1970 too: -1 tick becomes second
  // -1 and 999999900 ns.
  const int64_t since_epoch = ticks - static_cast<int64_t>(kUnixEpochTicks);
  *seconds = FloorDiv(since_epoch, 10000000);
  *nsec = static_cast<int32_t>((since_epoch - *seconds * 10000000) * 100);
}

int64_t TicksOf(const FILETIME& time) {
  return static_cast<int64_t>(FileTimeTicks(time));
}

// An ACL that gives the token's user (and nobody else) full access, inherited by what is
// created inside.
[[nodiscard]] bool OwnerOnlyAcl(std::vector<BYTE>* user_storage, std::vector<BYTE>* acl_storage) {
  HANDLE token = nullptr;
  // The thread's token is tried first, so an impersonating thread grants access to the user it
  // acts as; when none can be opened, the process token serves.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  ScopedHandle token_handle(token);
  DWORD size = 0;
  // With no buffer this call only reports the size needed; the second call then fills the storage.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  // This and the later assign may throw std::bad_alloc, which CreatePrivateFolder catches;
  // token_handle closes the token in that case too.
  user_storage->assign(size, 0);
  if (!GetTokenInformation(token, TokenUser, user_storage->data(), size, &size)) return false;
  // Points into user_storage, which must therefore not be resized while the SID is in use.
  PSID user = reinterpret_cast<TOKEN_USER*>(user_storage->data())->User.Sid;
  // ACCESS_ALLOWED_ACE already includes the SID's first DWORD, so that is subtracted before the
  // whole SID is added: a 28-byte SID needs 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD acl_size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  acl_storage->assign(acl_size, 0);
  auto* acl = reinterpret_cast<ACL*>(acl_storage->data());
  return InitializeAcl(acl, acl_size, ACL_REVISION) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, user);
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) noexcept {
  OpenRequest request;
  std::wstring wide;
  if (path.empty() || !ParseMode(mode, &request) || !ToWide(path, &wide)) return nullptr;
  // Not inheritable (no security attributes), so no child process started by the host gets it.
  HANDLE handle = CreateFileW(wide.c_str(), request.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, request.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return nullptr;
  }
  // Tested on the open handle rather than the path, so the answer holds for the very file that
  // will be read. Modes starting with 'w' or 'a' are not tested.
  if (mode[0] == 'r' && !IsRegularFile(handle)) {
    CloseHandle(handle);
    errno = EINVAL;
    return nullptr;
  }
  return StreamOf(handle, request.crt_flags, mode);
}

std::FILE* CreateExclusiveFile(const std::string& path) noexcept {
  std::wstring wide;
  if (path.empty() || !ToWide(path, &wide)) return nullptr;
  // CREATE_NEW fails on anything at the name, a link included; no sharing keeps every other
  // opener out while the file is written.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetErrno(GetLastError());
    return nullptr;
  }
  std::FILE* file = StreamOf(handle, _O_WRONLY | _O_BINARY, "wb");
  // CREATE_NEW proves that this call made the file, so deleting it destroys no earlier content.
  // StreamOf has closed the handle by now; while it was open without sharing, the delete would be
  // refused.
  if (file == nullptr) DeleteFileW(wide.c_str());
  return file;
}

int Seek64(std::FILE* file, int64_t offset, int origin) noexcept {
  if (file == nullptr) return -1;
  return _fseeki64(file, offset, origin) == 0 ? 0 : -1;
}

int64_t Tell64(std::FILE* file) noexcept {
  if (file == nullptr) return -1;
  return _ftelli64(file);
}

int64_t ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t n) noexcept {
  if (file == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  // Goes to the system handle beneath the stream, so data still waiting in the stream's own write
  // buffer is not seen.
  const int fd = _fileno(file);
  const intptr_t os_handle = fd < 0 ? -1 : _get_osfhandle(fd);
  if (os_handle == -1) return -1;
  HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  // Repeats because one call may deliver less than asked and is capped at 1 GiB: 2.5 GiB takes at
  // least three rounds. The end of the file stops the loop with the count so far, possibly 0;
  // another error returns -1 even if earlier rounds read something.
  while (done < n) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(INT64_MAX)) break;
    // ReadFile takes a 32-bit count; the offset goes in the OVERLAPPED, so nothing seeks.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, out + done, want, &got, &where)) {
      // A read that starts at or past the end fails with this code when an OVERLAPPED gives the
      // offset, so it is a normal end, not an error.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

bool RemoveFile(const std::string& path) noexcept {
  std::wstring wide;
  return !path.empty() && ToWide(path, &wide) && DeleteFileW(wide.c_str()) != 0;
}

bool CreatePrivateFolder(const std::string& parent, std::string* path) noexcept {
  if (parent.empty()) return false;
  try {
    std::vector<BYTE> user, acl;
    if (!OwnerOnlyAcl(&user, &acl)) return false;
    // The descriptor only points at the ACL, so the acl vector must stay alive and unchanged until
    // the folder has been created.
    SECURITY_DESCRIPTOR descriptor;
    // SE_DACL_PROTECTED keeps the parent's inheritable entries out; without it other users could
    // gain access through them.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    std::string prefix = parent;
    if (!IsPathSeparator(prefix.back())) prefix += kPathSeparator;
    prefix += "nimbix-";
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Only a name that is already taken earns another try, with fresh random bytes. Other errors,
    // such as a missing parent, would recur, so they end the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char bytes[8];
      if (!SystemRandom(bytes, sizeof bytes)) return false;
      std::string candidate = prefix;
      // sizeof counts the terminating NUL, so the modulus is 36 and the NUL is never picked: byte
      // 40 gives index 4, the letter 'e'.
      for (unsigned char b : bytes) candidate += kAlphabet[b % (sizeof kAlphabet - 1)];
      std::wstring wide;
      if (!ToWide(candidate, &wide)) return false;
      if (CreateDirectoryW(wide.c_str(), &attributes)) {
        path->swap(candidate);
        return true;
      }
      if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

// Empties one level and then removes the folder. If a real subfolder is inside, the final removal
// fails and the result is false, although the files beside it may already be gone.
bool RemoveFolder(const std::string& path) noexcept {
  std::wstring wide;
  if (path.empty() || !ToWide(path, &wide)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A link to a folder is not entered (the folder it names keeps its files) and not removed.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  try {
    std::wstring folder = wide;
    // Both the search pattern and the entries' full names are built by appending to this, so it
    // must end in a separator.
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = folder + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // A link to a folder goes; a real subfolder is left alone.
          if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            RemoveDirectoryW(full.c_str());
          }
        } else {
          // DeleteFileW refuses read-only files, so the attribute is cleared first. Results are
          // not checked here: whatever stays behind makes the final RemoveDirectoryW fail.
          if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          }
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    // The folder is then most likely not empty, and the removal below fails.
  }
  return RemoveDirectoryW(wide.c_str()) != 0;
}

bool GetFileStatus(const std::string& path, FileStatus* out) noexcept {
  // Links are followed, so the status is that of the target, and a link whose target is gone
  // fails.
  ScopedHandle file(OpenForAttributes(path));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  // Collected in a local and copied at the end, so *out is unchanged on failure.
  FileStatus status;
  status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  ToUnix(TicksOf(info.ftLastWriteTime), &status.last_write_unix, &status.last_write_nsec);
  FILE_BASIC_INFO basic;
  // The change time also moves when only metadata is altered; if it cannot be queried, the last
  // write time stands in.
  if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    ToUnix(basic.ChangeTime.QuadPart, &status.change_unix, &status.change_nsec);
  } else {
    status.change_unix = status.last_write_unix;
    status.change_nsec = status.last_write_nsec;
  }
  // The volume serial number and the file index name the file whatever its path.
  status.device = info.dwVolumeSerialNumber;
  status.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Folders report FILE_TYPE_DISK as well, so they have to be ruled out separately.
  status.is_regular = !status.is_directory && GetFileType(file.get()) == FILE_TYPE_DISK;
  *out = status;
  return true;
}

bool GetFileStatus32(const std::string& path, FileStatus32* out) noexcept {
  FileStatus status;
  // A size above 2147483647 fails instead of being narrowed; 2147483648 would otherwise come out
  // negative.
  if (!GetFileStatus(path, &status) || status.size > INT32_MAX) return false;
  out->size = static_cast<int32_t>(status.size);
  out->last_write_unix = status.last_write_unix;
  out->is_regular = status.is_regular;
  out->is_directory = status.is_directory;
  return true;
}

bool PathExists(const std::string& path) noexcept {
  FileStatus status;
  // Something that exists but cannot be opened for its attributes also counts as absent.
  return GetFileStatus(path, &status);
}

}  // namespace nimbix::platform
