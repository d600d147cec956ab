// The UTF-8 and UTF-16 codecs behind the text conversions, shared by every platform's text
// layer (internal to src/platform).
#pragma once

#include <string>
#include <string_view>

namespace nimbix::platform {

// What a malformed sequence becomes in the replacing conversions.
constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 -> UTF-8; an unpaired surrogate fails (replacement == 0) or becomes `replacement`.
// May throw std::bad_alloc.
[[nodiscard]] bool EncodeUtf8(std::u16string_view text, char32_t replacement, std::string* out);

// UTF-8 -> UTF-16; a byte that does not begin a well-formed sequence fails (replacement == 0)
// or becomes `replacement`. May throw std::bad_alloc.
[[nodiscard]] bool DecodeUtf8(std::string_view text, char32_t replacement, std::u16string* out);

}  // namespace nimbix::platform
