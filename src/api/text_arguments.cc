#include "api/text_arguments.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "platform/text.h"

namespace nimbix {

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Length of the well-formed UTF-8 sequence at text[i] (its value in *cp), or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeUtf8At(std::string_view text, size_t i, char32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    const unsigned char low = k == 1 ? second_low : 0x80;
    const unsigned char high = k == 1 ? second_high : 0xBF;
    if (c < low || c > high) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  *cp = value;
  return length;
}

// UTF-8 to UTF-16 for texts handed to the host. The verdict texts come from the service and
// may hold malformed bytes; each such byte becomes U+FFFD, as the Windows conversion does, so
// a length query always answers and a host never reads a buffer that was left unwritten.
std::u16string ToUtf16Replacing(std::string_view utf8) {
  std::u16string wide;
  wide.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const size_t length = DecodeUtf8At(utf8, i, &cp);
    if (length == 0) {
      wide.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return wide;
}

}  // namespace

bool TextArgumentToUtf8(const NimbixChar16* text, std::string* out) noexcept {
  return platform::Utf16ToUtf8(platform::TextArgument(text), out);
}

int32_t CopyTextOut(const std::string& utf8, NimbixChar16* buffer, int32_t count,
                    int32_t* length) noexcept {
  std::u16string wide;
  try {
    wide = ToUtf16Replacing(utf8);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const int64_t total = static_cast<int64_t>(wide.size());
  if (buffer == nullptr) {
    if (length != nullptr) *length = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return 0;
  }
  const int64_t copied = std::min<int64_t>(total, static_cast<int64_t>(count) - 1);
  if (count > 0) {
    std::copy_n(wide.data(), static_cast<size_t>(copied), buffer);
    buffer[copied] = u'\0';
  }
  if (length != nullptr) *length = static_cast<int32_t>(std::max<int64_t>(copied, INT32_MIN));
  return 1;
}

}  // namespace nimbix
