// App Paths values from the registry's local-machine hive, 64-bit view.
#include "platform/registry.h"

#include <windows.h>

#include <new>

#include "platform/win32/wide.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {

std::string AppPathsKey(std::string_view program) noexcept try {
  std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  key.append(program);
  return key;
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool ReadAppPathValue(std::string_view program, std::string* value) noexcept {
  if (program.empty()) return false;
  std::wstring key_name;
  if (!ToWide(AppPathsKey(program), &key_name)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  // One unit more than the bound, so that a longer value is told from one that just fits.
  wchar_t data[kMaxAppPathBytes / sizeof(wchar_t) + 1] = {};
  DWORD type = 0;
  DWORD size = sizeof data;
  const LSTATUS status =
      RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) ||
      size > kMaxAppPathBytes) {
    return false;
  }
  // The stored data may or may not end with its terminator.
  size_t units = size / sizeof(wchar_t);
  while (units > 0 && data[units - 1] == L'\0') --units;
  if (units == 0) return false;
  std::string native;
  if (!FromWide(std::wstring_view(data, units), &native)) return false;
  try {
    value->swap(native);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace nimbix::platform
