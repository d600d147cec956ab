// UTF-8 <-> UTF-16 conversion for the companion stand-ins, which link nothing of the library.
#pragma once

#include <string>

namespace nimbix::companions {

// Converts UTF-8 to UTF-16; false for malformed input (overlong forms, surrogates, values
// above U+10FFFF, cut sequences).
[[nodiscard]] inline bool Utf8To16(const std::string& in, std::u16string* out) {
  // Built aside so that *out changes only when the whole input converts.
  std::u16string result;
  result.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    size_t extra = 0;
    // The lead byte's high bits tell how many continuation bytes follow; a stray continuation
    // byte, or 0xF8 and above, matches no case and fails.
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // Keeps the reads below in range: a three-byte lead at index 5 of 7 bytes needs index 7 and
    // fails.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest value allowed for each count of continuation bytes. C0 80 decodes to 0 with one of
    // them, below 0x80, so it is refused as overlong.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  *out = std::move(result);
  return true;
}

// Converts UTF-16 to UTF-8; false for an unpaired surrogate.
[[nodiscard]] inline bool Utf16To8(const char16_t* in, size_t n, std::string* out) {
  std::string result;
  result.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs its low half within n; the ++i below then skips that half, which
      // alone would be refused.
      if (i + 1 >= n || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // U+20AC takes the three-byte form, E2 82 AC.
    if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  *out = std::move(result);
  return true;
}

// Length of a terminated UTF-16 string.
inline size_t Utf16Length(const char16_t* s) {
  // Counts units, not characters, so a surrogate pair adds 2; s must be non-null and terminated.
  size_t n = 0;
  while (s[n] != u'\0') ++n;
  return n;
}

}  // namespace nimbix::companions
