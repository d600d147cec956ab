// The ANSI conversions through the code page of the calling thread (CP_THREAD_ACP).
#include "platform/text.h"

#include <windows.h>

#include <climits>
#include <new>

#include "platform/unicode.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {
namespace {

// The thread's ANSI code page: its locale's default, else the system's.
UINT ThreadCodePage() {
  DWORD page = 0;
  if (GetLocaleInfoW(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&page), sizeof page / sizeof(wchar_t)) == 0 ||
      page == 0) {
    page = GetACP();
  }
  return page;
}

}  // namespace

std::string AnsiCodeSet() noexcept try {
  const UINT page = ThreadCodePage();
  if (page == CP_UTF8) return "UTF-8";
  return "CP" + std::to_string(page);
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
  return {};
}

bool Utf16ToAnsi(std::u16string_view text, std::string* out) noexcept {
  try {
    const UINT page = ThreadCodePage();
    // The UTF-8 code page takes no flags and has no default character: the shared codec
    // gives the same '?' for an unpaired surrogate.
    if (page == CP_UTF8) return EncodeUtf8(text, U'?', out);
    if (text.empty()) {
      out->clear();
      return true;
    }
    if (text.size() > INT_MAX / 4) return false;
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int units = static_cast<int>(text.size());
    // No best-fit mapping: a character the code page lacks becomes the default character
    // '?', never a look-alike that could name another existing file.
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    int size = WideCharToMultiByte(page, flags, wide, units, nullptr, 0, nullptr, nullptr);
    if (size <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
      // The few code pages that take no flags (the stateful ISO-2022 ones) convert without.
      flags = 0;
      size = WideCharToMultiByte(page, flags, wide, units, nullptr, 0, nullptr, nullptr);
    }
    if (size <= 0) return false;
    std::string result(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(page, flags, wide, units, &result[0], size, nullptr, nullptr) != size) {
      return false;
    }
    out->swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool AnsiToUtf16(std::string_view text, std::u16string* out) noexcept {
  try {
    const UINT page = ThreadCodePage();
    if (page == CP_UTF8) return DecodeUtf8(text, kReplacementCharacter, out);
    if (text.empty()) {
      out->clear();
      return true;
    }
    if (text.size() > INT_MAX) return false;
    const int bytes = static_cast<int>(text.size());
    int size = MultiByteToWideChar(page, 0, text.data(), bytes, nullptr, 0);
    if (size <= 0) return false;
    std::u16string result(static_cast<size_t>(size), u'\0');
    if (MultiByteToWideChar(page, 0, text.data(), bytes, reinterpret_cast<wchar_t*>(&result[0]),
                            size) != size) {
      return false;
    }
    out->swap(result);
    return true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
