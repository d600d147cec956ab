// Text crossing the C interface: UTF-16 arguments in, UTF-16 results out through caller
// buffers.
#pragma once

#include <cstdint>
#include <string>

#include "nimbix/nimbix.h"

namespace nimbix {

// A host text as the platform layer's UTF-16 units: NimbixChar16 is wchar_t on Windows and
// char16_t elsewhere, one 16-bit unit either way.
inline const char16_t* Utf16Of(const NimbixChar16* text) noexcept {
  static_assert(sizeof(NimbixChar16) == sizeof(char16_t), "NimbixChar16 is one UTF-16 unit");
  return reinterpret_cast<const char16_t*>(text);
}

// The text-in rule: a non-null UTF-16 argument converted to UTF-8 (a resource id below
// 0x10000 reads as empty text). False, *out unchanged, when the text cannot be converted or
// memory runs out; the caller then changes nothing. text must not be null.
[[nodiscard]] bool TextArgumentToUtf8(const NimbixChar16* text, std::string* out) noexcept;

// The same rule for the families that keep text in the calling thread's ANSI code page (the
// upload family and the base-URL slots).
[[nodiscard]] bool TextArgumentToAnsi(const NimbixChar16* text, std::string* out) noexcept;

// The text-out rule for a stored UTF-8 text of L characters (in UTF-16): with a null buffer,
// writes L to *length (when length is not null) and returns 0. Otherwise copies the first
// min(L, count - 1) characters and a terminator when count > 0 and writes that number to
// *length; a count of 0 or less copies nothing and writes 0. Returns 1. Malformed UTF-8 bytes
// read as U+FFFD, one each. 0 without writing anything only when memory runs out.
int32_t CopyTextOut(const std::string& utf8, NimbixChar16* buffer, int32_t count,
                    int32_t* length) noexcept;

}  // namespace nimbix
