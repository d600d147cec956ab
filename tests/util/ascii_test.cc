#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbix {
namespace {

using namespace std::literals;

TEST(Ascii, LowerFoldsOnlyTheAsciiCapitals) {
  for (int c = 0; c < 256; ++c) {
    const char in = static_cast<char>(c);
    const char expected = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : in;
    EXPECT_EQ(AsciiLower(in), expected) << "byte " << c;
  }
}

TEST(Ascii, LowerInPlaceKeepsLengthAndOtherBytes) {
  std::string text = "META-INF/Cert.RSA\0Z\xC3\x89@[`{"s;
  AsciiLowerInPlace(&text);
  EXPECT_EQ(text, "meta-inf/cert.rsa\0z\xC3\x89@[`{"s);
}

TEST(Ascii, EqualsIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"apk", "APK", true},
      {"ApK", "aPk", true},
      {".DLL", ".dll", true},
      {"apk", "apk ", false},  // lengths differ
      {"apk", "ap", false},
      {"a\0b"sv, "A\0B"sv, true},  // an embedded NUL is an ordinary byte
      {"a\0b"sv, "a"sv, false},
      {"@", "`", false},                // the neighbours of 'A' and 'a'
      {"[", "{", false},                // and of 'Z' and 'z'
      {"\xC0", "\xE0", false},          // Latin-1 capitals are not ASCII
      {"\xC3\x89", "\xC3\xA9", false},  // nor is UTF-8 'É' / 'é'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(AsciiEqualsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(AsciiEqualsIgnoringCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace nimbix
