/*
 * Converts between UTF-8 and wchar_t strings by copying through char16_t strings, the type the
 * shared converters take, and strips extended-length prefixes from returned paths on top of that.
 */
#include "platform/win32/wide.h"

#include <new>

#include "platform/text.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wchar_t is one UTF-16 unit");

bool ToWide(std::string_view utf8, std::wstring* out) noexcept {
  try {
    std::u16string wide;
    if (!Utf8ToUtf16(utf8, &wide)) return false;
    out->assign(wide.begin(), wide.end());
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool FromWide(std::wstring_view wide, std::string* out) noexcept {
  try {
    std::u16string units(wide.begin(), wide.end());
    return Utf16ToUtf8(units, out);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool ReturnedPathToNative(std::wstring_view path, std::string* out) noexcept {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  std::string result;
  // Tested before the shorter prefix, which it also starts with: otherwise "\\?\UNC\s\x" would
  // come out as "UNC\s\x".
  if (path.substr(0, kUnc.size()) == kUnc) {
    path.remove_prefix(kUnc.size());
    if (!FromWide(path, &result)) return false;
    // FromWide handles its own allocation failure, but this insert can throw too, and an exception
    // leaving a noexcept function ends the process.
    try {
      result.insert(0, "\\\\");
    } catch (const std::bad_alloc&) {
      NoteAllocationFailure();
      return false;
    }
  } else {
    if (path.substr(0, kLocal.size()) == kLocal) path.remove_prefix(kLocal.size());
    if (!FromWide(path, &result)) return false;
  }
  // Reached only on success, so a failure leaves out as it was.
  out->swap(result);
  return true;
}

}  // namespace nimbix::platform
