// ASCII case folding. Names in archives, settings and messages compare without regard to the
// case of ASCII letters only: every other byte (UTF-8, code-page text) stays as it is, whatever
// the thread's locale says, so a comparison never depends on the host's settings.
#pragma once

#include <string>
#include <string_view>

namespace nimbix {

constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void AsciiLowerInPlace(std::string* text) noexcept {
  for (char& c : *text) c = AsciiLower(c);
}

constexpr bool AsciiEqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace nimbix
