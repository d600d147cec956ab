// The tool's operating-system services on Windows. Paths arrive as UTF-8 and go to the wide
// (UTF-16) calls, so every name the file system holds can be used.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os.h"

namespace nimbix::cli::os {
namespace {

// Asks for the length first, then converts into a string of that size. The input length is passed
// explicitly, so the result counts no terminating null. Empty text returns early because the call
// treats a length of zero as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// The reverse of Wide, with the same two calls. The caller gives the length, so part of a longer
// buffer can be converted, as ExecutableFolder does with the text before the last separator.
std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

// The system's words for an error code, without the line end FormatMessage adds.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it must go back through LocalFree. IGNORE_INSERTS leaves placeholders such as %1
  // alone, as there are no arguments to fill them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = n > 0 ? Utf8(text, n) : std::string();
  LocalFree(text);
  // "Access is denied.\r\n" becomes "Access is denied", which fits inside a longer message.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  return words.empty() ? "error " + std::to_string(code) : words;
}

// The header keeps the handle as an integer so that it needs no Windows types. Its initial -1 has
// the same value as INVALID_HANDLE_VALUE.
HANDLE AsHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line cannot be split, the narrow arguments are used as they came.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(Utf8(wide[i], wcslen(wide[i])));
  // The pointer array and the strings are one allocation, freed once and only after every string
  // has been copied.
  LocalFree(wide);
  return out;
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

bool InputFile::Open(const std::string& path, std::string* error) {
  // Backup semantics let a folder open, so that it is named as one rather than refused.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The code is taken at once, since a later system call may replace the thread's last error.
    const DWORD code = GetLastError();
    *error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                 ? "not found"
                 : "cannot be opened: " + ErrorText(code);
    return false;
  }
  // Only a successful open replaces the file held so far; after a failure the object still has the
  // old one.
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool InputFile::Describe(Kind* kind, int64_t* size, std::string* error) const {
  BY_HANDLE_FILE_INFORMATION info;
  // A pipe or a console has no file information to ask for, so it is described as kOther with size
  // 0 and counts as a success.
  if (GetFileType(AsHandle(handle_)) != FILE_TYPE_DISK) {
    *kind = Kind::kOther;
    *size = 0;
    return true;
  }
  if (!GetFileInformationByHandle(AsHandle(handle_), &info)) {
    *error = ErrorText(GetLastError());
    return false;
  }
  *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder
          : (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? Kind::kOther
                                                                  : Kind::kRegular;
  *size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return true;
}

int64_t InputFile::ReadAt(void* buffer, size_t n, int64_t offset) const {
  // A read at an offset moves the position of a synchronous handle, unlike pread: it is put
  // back, so that Read still continues where it was.
  LARGE_INTEGER position{};
  const LARGE_INTEGER zero{};
  // Moving by zero from the current place changes nothing and yields the position to restore
  // below.
  if (!SetFilePointerEx(AsHandle(handle_), zero, &position, FILE_CURRENT)) return -1;
  // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count, and a plain cast would turn a request for 4 GiB into 0. Larger
  // requests are cut to 1 GiB, so the caller must accept a short count.
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  const bool read = ReadFile(AsHandle(handle_), buffer, want, &got, &at) != 0;
  // A read that starts at or past the end fails with ERROR_HANDLE_EOF when an offset is given. The
  // error is checked before the position is restored, because that call could overwrite it, and it
  // is returned as a count of 0.
  const bool at_end = !read && GetLastError() == ERROR_HANDLE_EOF;
  SetFilePointerEx(AsHandle(handle_), position, nullptr, FILE_BEGIN);
  if (!read) return at_end ? 0 : -1;
  return got;
}

int64_t InputFile::Read(void* buffer, size_t n) const {
  DWORD got = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  // Without an offset, the end of a disk file is a successful read of zero bytes, so no
  // end-of-file error needs translating here.
  if (!ReadFile(AsHandle(handle_), buffer, want, &got, nullptr)) return -1;
  return got;
}

std::FILE* OpenStdioFile(const std::string& path, const char* mode) {
  return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

int64_t StdioFileSize(std::FILE* file) {
  struct _stat64 st;
  // The 64-bit variant is used so that sizes of 2 GiB and more fit.
  if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ExecutableFolder() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A path that does not fit is cut and the buffer size is returned, so n >= path.size() means a
  // truncated name. Otherwise n leaves out the terminating null.
  if (n == 0 || n >= path.size()) return ".";
  path.resize(n);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "." : Utf8(path.data(), slash);
}

const char kSeparator = '\\';

std::string ModuleFileName(const std::string& base_name) {
  return base_name + ".dll";
}

void* LoadModule(const std::string& path) {
  return reinterpret_cast<void*>(LoadLibraryW(Wide(path).c_str()));
}

void* ModuleSymbol(void* module, const char* name) {
  return module != nullptr
             ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name))
             : nullptr;
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  // The call succeeds only on a console handle; it fails when standard error goes to a file or a
  // pipe.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void BinaryStdout() {
  // Text already buffered is written out under the old mode before the mode changes.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

bool CanConnect(const std::string& host, const std::string& port, int timeout_ms) {
  WSADATA wsa;
  // Winsock must be started before the lookup and the sockets. Each successful start is matched by
  // the WSACleanup at the end, which is why nothing below returns early.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool ok = false;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
      SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) continue;
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        ok = true;
      } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // Windows reports a failed connect in the exception set and a successful one in the
        // writable set. Watching both lets a refused connection end the wait before the time
        // limit.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int err = 0;
        int len = sizeof err;
        ok = select(0, nullptr, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable) &&
             getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
             err == 0;
      }
      closesocket(s);
    }
    freeaddrinfo(found);
  }
  WSACleanup();
  return ok;
}

bool MakeTemporaryFolder(const std::string& prefix, std::string* path, std::string* error) {
  wchar_t base[MAX_PATH + 1];
  // The returned path ends in a backslash, so the folder name is appended without a separator.
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) {
    *error = ErrorText(GetLastError());
    return false;
  }
  // The folder inherits the rights of the user's temporary folder, which only that user (and
  // the administrators) may read.
  const std::wstring folder(base, n);
  const std::wstring name = Wide(prefix);
  DWORD code = 0;
  // Process 4321 at tick 500000 tries "4321-500000" after the prefix, then "4321-500001", and so
  // on for up to 100 names. Only a name already taken is worth another try; another error, such as
  // missing rights, ends the loop and is reported.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate = folder + name + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(GetTickCount() + attempt);
    // The call fails when the name exists, so success means that this process has just created the
    // folder.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      *path = Utf8(candidate.data(), candidate.size());
      return true;
    }
    code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) break;
  }
  *error = ErrorText(code);
  return false;
}

void RemoveTree(const std::string& path) {
  const std::wstring folder = Wide(path);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Every folder lists itself and its parent; following them would recurse without end or
      // leave the tree.
      if (name == L"." || name == L"..") continue;
      const std::wstring full = folder + L"\\" + name;
      // A junction or a folder link is a reparse point and is not entered, so the contents of the
      // folder it leads to stay.
      const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (is_folder) {
        RemoveTree(Utf8(full.data(), full.size()));
      } else {
        DeleteFileW(full.c_str());  // remove what can be removed
      }
    } while (FindNextFileW(search, &found));
    // The search handle keeps the folder in use, so it is closed before the now empty folder is
    // removed.
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

namespace {

// The flag is the request itself, while the event merely cuts the wait short. Several key presses
// before the next wait merge into one request.
std::atomic<bool> g_interrupt_pending{false};
HANDLE g_interrupt_event = nullptr;

// Runs on a thread the system starts for the console event, so it only records the request.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The flag is set before the event, so a waiter woken by the event finds it set.
  g_interrupt_pending.store(true);
  if (g_interrupt_event != nullptr) SetEvent(g_interrupt_event);
  return TRUE;
}

}  // namespace

void BeginCatchingInterrupts() {
  // The event resets itself when a wait ends. It is created once and kept for later Begin calls.
  if (g_interrupt_event == nullptr)
    g_interrupt_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_interrupt_pending.store(false);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForInterrupt(int timeout_ms) {
  if (g_interrupt_event != nullptr) {
    WaitForSingleObject(g_interrupt_event, static_cast<DWORD>(timeout_ms));
  } else {
    Sleep(static_cast<DWORD>(timeout_ms));
  }
  // The answer comes from the flag, not from how the wait ended, so it is also right when no event
  // could be created and the thread just slept. The exchange clears the flag, so one request is
  // reported once.
  return g_interrupt_pending.exchange(false);
}

void EndCatchingInterrupts() {
  // A Ctrl-C after the work is done ends the process again, as it would without the watch.
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

}  // namespace nimbix::cli::os
