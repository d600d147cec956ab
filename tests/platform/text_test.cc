/*
 * Checks the conversions between UTF-16, UTF-8 and the thread's ANSI character set, and the split
 * between text pointers and resource numbers. The UTF conversions are strict: malformed input
 * returns false and leaves the output as it was. The ANSI conversions are lenient: they succeed
 * and put '?' or U+FFFD where something cannot be carried over. The ANSI tests here are built only
 * off Windows; their fixture prepares the locales once, and the tests then switch a thread's
 * locale for one scope.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#ifndef _WIN32
#include "thread_locale.h"
#endif

namespace nimbix::platform {
namespace {

#ifndef _WIN32
using test::ScopedThreadLocale;
#endif

struct UtfCase {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

// The values sit at the edges of the UTF-8 lengths: U+07FF is the last two-byte value, U+0800 and
// U+FFFF are the first and last of three bytes, U+10000 and U+10FFFF the first and last of four.
// The explicit length 3 keeps the text after the NUL, where a plain literal would end.
const UtfCase kWellFormed[] = {
    {"empty", u"", ""},
    {"ascii", u"abc/Z 09", "abc/Z 09"},
    {"two_byte", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
    {"three_byte", u"\u0800\u4e2d\ufffd\uffff", "\xe0\xa0\x80\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbf"},
    {"surrogate_pairs", u"\U00010000\U0001F600\U0010FFFF",
     "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    {"embedded_nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf, WellFormedTextConvertsBothWays) {
  for (const UtfCase& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    std::string utf8;
    ASSERT_TRUE(Utf16ToUtf8(c.utf16, &utf8));
    EXPECT_EQ(utf8, c.utf8);
    std::u16string utf16;
    ASSERT_TRUE(Utf8ToUtf16(c.utf8, &utf16));
    EXPECT_EQ(utf16, c.utf16);
  }
}

TEST(Utf, EveryScalarValueRoundTrips) {
  std::u16string all;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the value less 0x10000 into two 10-bit halves. U+1F600 leaves 0xF600: the upper
      // bits 0x3D give 0xD83D and the lower bits 0x200 give 0xDE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  std::string utf8;
  ASSERT_TRUE(Utf16ToUtf8(all, &utf8));
  // 127 one-byte, 1920 two-byte, 61440 three-byte and 1048576 four-byte values.
  EXPECT_EQ(utf8.size(), 127u + 1920u * 2 + 61440u * 3 + 1048576u * 4);
  std::u16string back;
  ASSERT_TRUE(Utf8ToUtf16(utf8, &back));
  EXPECT_TRUE(back == all);
}

TEST(Utf, UnpairedSurrogatesFailAndLeaveTheOutputAlone) {
  const std::u16string kBad[] = {
      u"\xd800",              // high at the end
      u"a\xd800z",            // high before a non-surrogate
      u"\xdc00",              // low alone
      u"\xdbff\xd800\xdc00",  // high before another high
      u"\xdc00\xd800",        // reversed pair
  };
  for (const std::u16string& text : kBad) {
    // The output starts with text in it, so that clearing it or writing part of a result would
    // show.
    std::string out = "kept";
    EXPECT_FALSE(Utf16ToUtf8(text, &out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(Utf, MalformedUtf8FailsAndLeavesTheOutputAlone) {
  const std::string kBad[] = {
      "\x80",              // stray continuation byte
      "\xc3",              // truncated two-byte
      "\xe4\xb8",          // truncated three-byte
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong two-byte
      "\xe0\x80\x80",      // overlong three-byte
      "\xf0\x80\x80\x80",  // overlong four-byte
      "\xed\xa0\x80",      // encoded surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // invalid lead byte
      "\xff",              // invalid byte
      "\xc3\x28",          // bad continuation
      "ok\xe4\xb8\x41",    // bad third byte after good text
  };
  for (const std::string& text : kBad) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::u16string out = u"kept";
    EXPECT_FALSE(Utf8ToUtf16(text, &out));
    EXPECT_EQ(out, u"kept");
  }
}

TEST(Utf, LengthStopsAtTheTerminator) {
  EXPECT_EQ(Utf16Length(u""), 0u);
  EXPECT_EQ(Utf16Length(u"abc"), 3u);
  // Counts units, not characters: the pair takes two and the x one.
  EXPECT_EQ(Utf16Length(u"\U0001F600x"), 3u);
  const char16_t embedded[] = {u'a', 0, u'b', 0};
  EXPECT_EQ(Utf16Length(embedded), 1u);
}

TEST(ResourceIdText, PointerValuesBelow0x10000AreResourceNumbers) {
  struct Case {
    uintptr_t value;
    bool resource;
  };
  const Case kCases[] = {{0, true}, {1, true}, {0x1234, true}, {0xFFFF, true}, {0x10000, false}};
  for (const Case& c : kCases) {
    const auto* text = reinterpret_cast<const char16_t*>(c.value);
    EXPECT_EQ(IsResourceIdText(text), c.resource) << std::hex << c.value;
    // Only resource numbers go to TextArgument here, because 0x10000 counts as a real pointer and
    // there is no string behind it.
    if (c.resource) {
      EXPECT_TRUE(TextArgument(text).empty());
    }
  }
  static const char16_t kReal[] = u"real text";
  EXPECT_FALSE(IsResourceIdText(kReal));
  EXPECT_EQ(TextArgument(kReal), u"real text");
  EXPECT_TRUE(TextArgument(u"").empty());
}

#ifndef _WIN32
class AnsiCodePage : public testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the outcome is kept in statics
  // that the tests share.
  static void SetUpTestSuite() { ready_ = test::PrepareTestLocales(&error_); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // locales.
    if (!ready_) FAIL() << error_;
  }
  static bool ready_;
  static std::string error_;
};
bool AnsiCodePage::ready_ = false;
std::string AnsiCodePage::error_;

// One round trip: wide becomes ansi, and ansi becomes back. Where a '?' was written the character
// is lost, so back differs from wide: U+20AC and 1 give "?1" in Latin-1 and stay "?1" on the way
// back.
struct AnsiCase {
  const char* locale;
  std::u16string wide;
  std::string ansi;     // what Utf16ToAnsi gives
  std::u16string back;  // what AnsiToUtf16 gives for `ansi`
};

TEST_F(AnsiCodePage, ConvertsWithTheThreadLocaleCharacterSet) {
  const AnsiCase kCases[] = {
      // The C and POSIX locales read as UTF-8; unpaired surrogates become '?'.
      {"C", u"d\u00e9\u4e2d", "d\xc3\xa9\xe4\xb8\xad", u"d\u00e9\u4e2d"},
      {"POSIX", u"x\U0001F600", "x\xf0\x9f\x98\x80", u"x\U0001F600"},
      {"C", u"a\xd800z", "a?z", u"a?z"},
      {"C.UTF-8", u"\u00e9\xdc00", "\xc3\xa9?", u"\u00e9?"},
      // Latin-1: what it lacks becomes one '?' per character (a pair is one character).
      {"en_US.ISO-8859-1", u"caf\u00e9 \u00ff", "caf\xe9 \xff", u"caf\u00e9 \u00ff"},
      {"en_US.ISO-8859-1", u"\u20ac1", "?1", u"?1"},
      {"en_US.ISO-8859-1", u"a\U0001F600b", "a?b", u"a?b"},
      {"en_US.ISO-8859-1", u"\xd800\u00e9", "?\xe9", u"?\u00e9"},
      {"en_US.ISO-8859-1", u"a\xd800", "a?", u"a?"},  // cut-off pair at the end
      {"en_US.ISO-8859-1", u"\xdc00\xdc00", "??", u"??"},
      // GBK: the product's home code page, double-byte.
      {"zh_CN.GBK", u"\u4e2d\u6587.apk", "\xd6\xd0\xce\xc4.apk", u"\u4e2d\u6587.apk"},
      {"zh_CN.GBK", u"\u4e2d\u0e01", "\xd6\xd0?", u"\u4e2d?"},
      {"zh_CN.GBK", u"", "", u""},
  };
  for (const AnsiCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.locale << " " << testing::PrintToString(c.ansi));
    ScopedThreadLocale locale(c.locale);
    // A locale that fails to load leaves the thread on its former one, and the case would then
    // test the wrong character set.
    ASSERT_TRUE(locale.ok());
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(c.wide, &ansi));
    EXPECT_EQ(ansi, c.ansi);
    std::u16string back;
    ASSERT_TRUE(AnsiToUtf16(ansi, &back));
    EXPECT_EQ(back, c.back);
  }
}

TEST_F(AnsiCodePage, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* locale;
    std::string ansi;
    std::u16string wide;
  };
  // Each byte that cannot be decoded gives its own U+FFFD: E4 B8 cut short by z gives two, and the
  // z survives. "\xff" and "a" are separate literals because the hex escape would otherwise take
  // the a as another digit.
  const Case kCases[] = {
      {"C", "a\xc3", u"a\ufffd"},
      {"C", "\xe4\xb8z", u"\ufffd\ufffdz"},
      {"C.UTF-8", "\xff\xfe", u"\ufffd\ufffd"},
      {"zh_CN.GBK", "\xd6\xd0\xd6", u"\u4e2d\ufffd"},  // lead byte cut off at the end
      {"zh_CN.GBK",
       "\xff"
       "a",
       u"\ufffd"
       u"a"},  // byte that leads nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.locale << " " << testing::PrintToString(c.ansi));
    ScopedThreadLocale locale(c.locale);
    ASSERT_TRUE(locale.ok());
    std::u16string wide;
    ASSERT_TRUE(AnsiToUtf16(c.ansi, &wide));
    EXPECT_EQ(wide, c.wide);
  }
}

TEST_F(AnsiCodePage, ReportsTheCodeSetItUses) {
  const std::pair<const char*, const char*> kCases[] = {{"C", "UTF-8"},
                                                        {"POSIX", "UTF-8"},
                                                        {"C.UTF-8", "UTF-8"},
                                                        {"en_US.ISO-8859-1", "ISO-8859-1"},
                                                        {"zh_CN.GBK", "GBK"}};
  for (const auto& [name, code_set] : kCases) {
    ScopedThreadLocale locale(name);
    ASSERT_TRUE(locale.ok()) << name;
    EXPECT_EQ(AnsiCodeSet(), code_set) << name;
  }
}

TEST_F(AnsiCodePage, EachThreadUsesItsOwnLocale) {
  ScopedThreadLocale latin1("en_US.ISO-8859-1");
  ASSERT_TRUE(latin1.ok());
  std::string here;
  ASSERT_TRUE(Utf16ToAnsi(u"\u00e9", &here));
  EXPECT_EQ(here, "\xe9");

  // A thread that never chose a locale runs in the global C locale: UTF-8.
  std::string there;
  bool converted = false;
  std::thread other([&] { converted = Utf16ToAnsi(u"\u00e9", &there); });
  // After the join, there and converted can be read without a lock.
  other.join();
  ASSERT_TRUE(converted);
  EXPECT_EQ(there, "\xc3\xa9");
}

TEST_F(AnsiCodePage, LongTextsGrowTheOutput) {
  ScopedThreadLocale gbk("zh_CN.GBK");
  ASSERT_TRUE(gbk.ok());
  std::u16string wide;
  std::string expected;
  // Each round adds three units and four bytes, so the texts reach 15000 units and 20000 bytes.
  // The way back gives the same number of units because each '?' stands for a single one.
  for (int i = 0; i < 5000; ++i) {
    wide += u"\u4e2d\u0e01a";
    expected += "\xd6\xd0?a";
  }
  std::string ansi;
  ASSERT_TRUE(Utf16ToAnsi(wide, &ansi));
  EXPECT_EQ(ansi, expected);
  std::u16string back;
  ASSERT_TRUE(AnsiToUtf16(ansi, &back));
  EXPECT_EQ(back.size(), wide.size());
}

#endif  // _WIN32

}  // namespace
}  // namespace nimbix::platform
