// Text conversions between the UTF-16 text of the C interface, UTF-8 (what the library stores
// and sends) and the calling thread's ANSI code page (what the upload family and the base-URL
// slots store).
//
// Every conversion returns false and leaves its output unchanged when it fails, including when
// memory runs out; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbix::platform {

// Number of UTF-16 units before the terminating NUL.
size_t Utf16Length(const char16_t* text) noexcept;

// Strict UTF-16 -> UTF-8: an unpaired surrogate fails the conversion (a text that cannot be
// represented faithfully is refused instead of being sent altered). Embedded NULs are kept.
[[nodiscard]] bool Utf16ToUtf8(std::u16string_view text, std::string* out) noexcept;

// Strict UTF-8 -> UTF-16: malformed or overlong sequences, encoded surrogates and values above
// U+10FFFF fail the conversion.
[[nodiscard]] bool Utf8ToUtf16(std::string_view text, std::u16string* out) noexcept;

// UTF-8 -> UTF-16 for text that came from outside (the service's verdict texts): each byte
// that does not begin a well-formed sequence becomes U+FFFD, as the Windows conversion does,
// so one bad byte never loses the whole text. Fails only when memory runs out.
[[nodiscard]] bool Utf8ToUtf16Replacing(std::string_view text, std::u16string* out) noexcept;

// UTF-16 -> the thread's ANSI code page: on Windows CP_THREAD_ACP, the code page of the
// thread's locale; on POSIX systems the character set of the thread's locale (its C or POSIX
// locale is read as UTF-8). A character the code page cannot represent, and an unpaired
// surrogate, becomes '?', the Windows conversion's default character (without best-fit
// look-alikes); so a path that holds one names another file. Fails only when the code page
// is unusable.
[[nodiscard]] bool Utf16ToAnsi(std::u16string_view text, std::string* out) noexcept;

// The thread's ANSI code page -> UTF-16; a byte sequence that is invalid in the code page
// becomes U+FFFD (one per byte).
[[nodiscard]] bool AnsiToUtf16(std::string_view text, std::u16string* out) noexcept;

// The character set that Utf16ToAnsi and AnsiToUtf16 use on this thread right now, as iconv
// names it: "UTF-8" for the C and POSIX locales; on Windows "CP" and the code page number
// ("CP1252"), or "UTF-8" for code page 65001. Empty when memory runs out.
std::string AnsiCodeSet() noexcept;

// The string-resource rule of the C interface: a text pointer whose value is below 0x10000 is
// the number of a string resource, not an address.
inline bool IsResourceIdText(const void* text) noexcept {
  return reinterpret_cast<std::uintptr_t>(text) < 0x10000;
}

// The text a NUL-terminated UTF-16 argument stands for: a resource id (null included) reads as
// empty text, since the library carries no string table.
inline std::u16string_view TextArgument(const char16_t* text) noexcept {
  if (IsResourceIdText(text)) return {};
  return std::u16string_view(text, Utf16Length(text));
}

}  // namespace nimbix::platform
