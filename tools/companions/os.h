// The few operating-system calls of the companion stand-ins, which are separate modules and link
// nothing of the library (so not its platform layer either). Paths are UTF-8 text; on Windows
// they go to the wide (UTF-16) calls.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#endif

#include <cstdio>
#include <string>

#include "utf.h"

namespace nimbix::companions::os {

#ifdef _WIN32

constexpr char kSeparator = '\\';

inline bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// "C:\x", "\x", "\\server\x" and "/x" do not depend on the current folder.
inline bool IsAbsolute(const std::string& path) {
  return (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == ':');
}

inline bool Wide(const std::string& path, std::wstring* out) {
  std::u16string wide;
  if (!Utf8To16(path, &wide)) return false;
  out->assign(wide.begin(), wide.end());
  return true;
}

inline std::string Narrow(const wchar_t* text, size_t length) {
  std::string out;
  if (!Utf16To8(reinterpret_cast<const char16_t*>(text), length, &out)) return std::string();
  return out;
}

inline std::FILE* OpenFile(const std::string& path, const char* mode) {
  std::wstring wide, wide_mode;
  if (!Wide(path, &wide) || !Wide(mode, &wide_mode)) return nullptr;
  return _wfopen(wide.c_str(), wide_mode.c_str());
}

inline bool IsFolder(const std::string& path) {
  std::wstring wide;
  if (!Wide(path, &wide)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder of the module holding address; empty when it cannot be found.
inline std::string ModuleFolder(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return std::string();
  }
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(module, path, 32768);
  if (n == 0 || n >= 32768) return std::string();
  std::string folder = Narrow(path, n);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

// The system's identifier of this installation: the MachineGuid value of the Cryptography key.
inline bool SystemMachineId(std::string* id) {
  wchar_t value[128];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return false;
  }
  *id = Narrow(value, wcslen(value));
  return !id->empty();
}

#else

constexpr char kSeparator = '/';

inline bool IsSeparator(char c) {
  return c == '/';
}

inline bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

inline std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

inline bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string ModuleFolder(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The first line of /etc/machine-id.
inline bool SystemMachineId(std::string* id) {
  std::ifstream in("/etc/machine-id");
  std::string line;
  if (!std::getline(in, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return false;
  *id = line;
  return true;
}

#endif

}  // namespace nimbix::companions::os
