// The stand-ins carry their own UTF-8/UTF-16 conversion (they link nothing of the library);
// it must accept and refuse exactly what the library's strict conversion does.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "companions/utf.h"
#include "platform/text.h"

namespace nimbix {
namespace {

void ExpectSameUtf8(const std::string& bytes) {
  std::u16string ours, theirs;
  const bool ok = companions::Utf8To16(bytes, &ours);
  ASSERT_EQ(ok, platform::Utf8ToUtf16(bytes, &theirs)) << testing::PrintToString(bytes);
  if (ok) {
    EXPECT_EQ(ours, theirs) << testing::PrintToString(bytes);
  }
}

void ExpectSameUtf16(const std::u16string& units) {
  std::string ours, theirs;
  const bool ok = companions::Utf16To8(units.data(), units.size(), &ours);
  ASSERT_EQ(ok, platform::Utf16ToUtf8(units, &theirs));
  if (ok) {
    EXPECT_EQ(ours, theirs);
  }
}

TEST(StandInUtf, EdgeSequencesAgreeWithTheLibrary) {
  const std::string cases[] = {
      "",
      "plain",
      "\xC3\xA9",              // 2 bytes
      "\xE2\x82\xAC",          // 3 bytes
      "\xF0\x9F\x98\x80",      // 4 bytes, a surrogate pair in UTF-16
      "\xF4\x8F\xBF\xBF",      // U+10FFFF
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xC0\xAF",              // overlong '/'
      "\xE0\x80\xAF",          // overlong
      "\xF0\x80\x80\xAF",      // overlong
      "\xED\xA0\x80",          // encoded surrogate
      "\xC3",                  // cut at the end
      "\xE2\x82",              // cut at the end
      "a\x80",                 // stray continuation byte
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFF",
      std::string("a\0b", 3),  // an embedded NUL is a character
  };
  for (const std::string& bytes : cases) ExpectSameUtf8(bytes);
  const std::u16string units[] = {u"",
                                  u"abc",
                                  u"\u00E9\u20AC",
                                  u"\U0001F600",
                                  std::u16string(1, char16_t(0xD800)),
                                  std::u16string(1, char16_t(0xDC00)),
                                  std::u16string({char16_t(0xD800), u'a'}),
                                  std::u16string({char16_t(0xDBFF), char16_t(0xDFFF)})};
  for (const std::u16string& u : units) ExpectSameUtf16(u);
}

TEST(StandInUtf, RandomInputsAgreeWithTheLibrary) {
  std::mt19937 random(20261222);
  // Bytes biased towards lead and continuation bytes, so most inputs are near-valid.
  const unsigned char pool[] = {'a',  0x00, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2,
                                0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x8F, 0x90};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(random() % 8, '\0');
    for (char& b : bytes) b = static_cast<char>(pool[random() % sizeof(pool)]);
    ExpectSameUtf8(bytes);
    std::u16string units(random() % 5, u'\0');
    for (char16_t& u : units) {
      const char16_t choices[] = {u'a', 0x00E9, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF, 0};
      u = choices[random() % 8];
    }
    ExpectSameUtf16(units);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nimbix
