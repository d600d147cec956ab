// Shape checks of printed key material, without <regex> (whose libstdc++ code trips gcc's
// -Wmaybe-uninitialized under the sanitizers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbix::test {

// True when text is exactly `count` runs of `digits` lowercase hexadecimal digits, joined by
// `separator`.
inline bool IsLowerHexRuns(std::string_view text, size_t count, size_t digits,
                           char separator = ';') {
  if (count == 0 || text.size() != count * digits + (count - 1)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((i + 1) % (digits + 1) == 0) {
      if (c != separator) return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The value of the line "NAME=value" in text (without its newline), or "" when no whole line
// starts with NAME=.
inline std::string LineValue(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return "";
    std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=')
      return std::string(line.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

}  // namespace nimbix::test
