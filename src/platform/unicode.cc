/*
 * Converts between UTF-16 and UTF-8 one code point at a time. The two codecs build a local string
 * and swap it into the output only at the end, so a failure midway leaves the caller's text
 * untouched. Their replacement argument decides how malformed input is treated: 0 refuses it,
 * another value stands in for it. The noexcept wrappers choose that argument and turn
 * std::bad_alloc into a noted failure.
 */
#include "platform/unicode.h"

#include <new>

#include "platform/text.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {
namespace {

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, giving 0xD800 + 0x3D =
    // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, 0 when malformed.
size_t DecodeUtf8At(std::string_view text, size_t i, char32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and bytes above 0xF4 only values past
  // U+10FFFF, so neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone lets through: E0 80 80 decodes to 0, below the minimum 0x800,
  // and ED A0 80 to the surrogate 0xD800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return length;
}

}  // namespace

bool EncodeUtf8(std::u16string_view text, char32_t replacement, std::string* out) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    char32_t cp = c;
    // The bound is tested before the next unit is read, so a high surrogate that ends the text
    // counts as unpaired.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (replacement == 0) return false;
      cp = replacement;
    }
    AppendUtf8(cp, &result);
  }
  out->swap(result);
  return true;
}

bool DecodeUtf8(std::string_view text, char32_t replacement, std::u16string* out) {
  std::u16string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t length = DecodeUtf8At(text, i, &cp);
    if (length == 0) {
      if (replacement == 0) return false;
      cp = replacement;
      // Steps over one byte only, so decoding resumes right after it: E2 82 41 yields two
      // replacements and then 'A'.
      length = 1;
    }
    AppendUtf16(cp, &result);
    i += length;
  }
  out->swap(result);
  return true;
}

size_t Utf16Length(const char16_t* text) noexcept {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool Utf16ToUtf8(std::u16string_view text, std::string* out) noexcept {
  try {
    return EncodeUtf8(text, 0, out);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool Utf8ToUtf16(std::string_view text, std::u16string* out) noexcept {
  try {
    return DecodeUtf8(text, 0, out);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

bool Utf8ToUtf16Replacing(std::string_view text, std::u16string* out) noexcept {
  try {
    return DecodeUtf8(text, kReplacementCharacter, out);
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
