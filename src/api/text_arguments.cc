#include "api/text_arguments.h"

#include <algorithm>

#include "platform/text.h"

namespace nimbix {

bool TextArgumentToUtf8(const NimbixChar16* text, std::string* out) noexcept {
  return platform::Utf16ToUtf8(platform::TextArgument(Utf16Of(text)), out);
}

bool TextArgumentToAnsi(const NimbixChar16* text, std::string* out) noexcept {
  return platform::Utf16ToAnsi(platform::TextArgument(Utf16Of(text)), out);
}

int32_t CopyTextOut(const std::string& utf8, NimbixChar16* buffer, int32_t count,
                    int32_t* length) noexcept {
  // The service's texts may hold malformed bytes; they are delivered as U+FFFD, so a length
  // query always answers and a host never reads a buffer that was left unwritten.
  std::u16string wide;
  if (!platform::Utf8ToUtf16Replacing(utf8, &wide)) return 0;
  const int64_t total = static_cast<int64_t>(wide.size());
  if (buffer == nullptr) {
    if (length != nullptr) *length = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return 0;
  }
  // A buffer without room for the terminator receives nothing, and nothing is what is reported.
  const int64_t copied = count > 0 ? std::min<int64_t>(total, count - 1) : 0;
  if (count > 0) {
    std::copy_n(wide.data(), static_cast<size_t>(copied), buffer);
    buffer[copied] = u'\0';
  }
  if (length != nullptr) *length = static_cast<int32_t>(copied);
  return 1;
}

}  // namespace nimbix
