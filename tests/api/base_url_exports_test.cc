// GetOrSetCurrentBaseUrl: its checks in order, cut reads and stores.
#include <gtest/gtest.h>

#include <string>

#include "config/base_urls.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"

namespace nimbix {
namespace {

// The base URLs outlive a single test, so the fixture puts the defaults back both before and after
// each one. Slot looks at the stored bytes without going through the export, while Read and Store
// go through it; comparing the two shows what the export really kept.
class BaseUrlExportTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    for (int slot = 0; slot < kBaseUrlSlotCount; ++slot)
      ASSERT_TRUE(SetBaseUrl(slot, DefaultBaseUrl(slot)));
  }
  static std::string Slot(int slot) {
    std::string url;
    EXPECT_TRUE(GetBaseUrl(slot, &url));
    return url;
  }
  // The terminator written by the export ends the conversion to a string, so a URL must fit in 511
  // units to come back whole.
  static std::u16string Read(int slot) {
    char16_t buffer[512];
    EXPECT_EQ(GetOrSetCurrentBaseUrl(buffer, 512, slot, 0), 1);
    return buffer;
  }
  // The text is taken by value because the export wants a pointer to writable characters.
  static int32_t Store(int slot, std::u16string text, int32_t count = 0) {
    return GetOrSetCurrentBaseUrl(text.data(), count, slot, 1);
  }
};

TEST_F(BaseUrlExportTest, SlotsStartWithDistinctDefaults) {
  std::u16string defaults[3];
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) {
    std::u16string expected;
    ASSERT_TRUE(platform::AnsiToUtf16(DefaultBaseUrl(slot), &expected));
    defaults[slot] = Read(slot);
    EXPECT_EQ(defaults[slot], expected);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(defaults[slot].rfind(u"http", 0), 0u);
  }
  EXPECT_NE(defaults[0], defaults[1]);
  EXPECT_NE(defaults[1], defaults[2]);
  EXPECT_NE(std::u16string(defaults[0]).find(u"/MobiVirusCheck"), std::u16string::npos);
  EXPECT_NE(std::u16string(defaults[1]).find(u"/MobiPreVirusDetection.php"), std::u16string::npos);
  EXPECT_NE(std::u16string(defaults[2]).find(u"/MobiVirusDetection.php"), std::u16string::npos);
}

TEST_F(BaseUrlExportTest, RefusalsComeBeforeAnyChange) {
  char16_t buffer[16];
  // The filler makes a write by a refused call visible.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  struct Case {
    const char* name;
    char16_t* text;
    int32_t count, which, set;
  };
  // Each row breaks one condition or pairs it with the other mode. A count of 0 appears only with
  // a read, since a store accepts it.
  const Case cases[] = {
      {"null text read", nullptr, 16, 0, 0},  {"null text store", nullptr, 16, 0, 1},
      {"read with count 0", buffer, 0, 0, 0}, {"slot 3 read", buffer, 16, 3, 0},
      {"slot 3 store", buffer, 16, 3, 1},     {"slot -1 store", buffer, 16, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetOrSetCurrentBaseUrl(c.text, c.count, c.which, c.set), 0) << c.name;
  }
  EXPECT_EQ(buffer[0], u'#');
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) EXPECT_EQ(Slot(slot), DefaultBaseUrl(slot));
}

TEST_F(BaseUrlExportTest, ReadsAreCutToTheBuffer) {
  ASSERT_EQ(Store(kBaseUrlQuery, u"http://abcdefghij/x"), 1);
  struct Case {
    int32_t count;
    std::u16string expected;  // buffer contents up to and including the terminator
  };
  const Case cases[] = {
      {10, std::u16string(u"http://ab\0", 10)},
      {1, std::u16string(u"\0", 1)},
      {2, std::u16string(u"h\0", 2)},
      {40, std::u16string(u"http://abcdefghij/x\0", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(GetOrSetCurrentBaseUrl(buffer, c.count, kBaseUrlQuery, 0), 1);
    EXPECT_EQ(std::u16string(buffer, c.expected.size()), c.expected);
    // The unit behind the terminator must keep its filler, so even a count of 40 brings no padding
    // after the 20 units written.
    EXPECT_EQ(buffer[c.expected.size()], u'#');
  }
  char16_t untouched[4] = {u'#', u'#', u'#', u'#'};
  // Unlike a count of 0, a negative count succeeds, but it writes nothing.
  EXPECT_EQ(GetOrSetCurrentBaseUrl(untouched, -1, kBaseUrlQuery, 0), 1);
  EXPECT_EQ(untouched[0], u'#');
}

TEST_F(BaseUrlExportTest, StoresReplaceOneSlot) {
  EXPECT_EQ(Store(kBaseUrlToken, u"http://token/", 0), 1);  // count is not used
  EXPECT_EQ(Store(kBaseUrlUpload, u"http://\u00E9/", -5), 1);
  EXPECT_EQ(Read(kBaseUrlToken), u"http://token/");
  EXPECT_EQ(Read(kBaseUrlUpload), u"http://\u00E9/");
  std::string ansi;
  ASSERT_TRUE(platform::Utf16ToAnsi(u"http://\u00E9/", &ansi));
  EXPECT_EQ(Slot(kBaseUrlUpload), ansi);  // kept in the thread's code page
  EXPECT_EQ(Slot(kBaseUrlQuery), DefaultBaseUrl(kBaseUrlQuery));

  // Empty text is stored as it is and does not bring the default back.
  EXPECT_EQ(Store(kBaseUrlToken, u""), 1);
  EXPECT_EQ(Slot(kBaseUrlToken), "");
  EXPECT_EQ(Read(kBaseUrlToken), u"");
}

TEST_F(BaseUrlExportTest, AResourceIdEmptiesTheSlotAndIsNoBufferToReadInto) {
  // On Windows a pointer value below 0x10000 can stand for an integer resource identifier instead
  // of an address, so 0x2A must not be dereferenced.
  auto* resource = reinterpret_cast<NimbixChar16*>(uintptr_t{0x2A});
  EXPECT_EQ(GetOrSetCurrentBaseUrl(resource, 0, kBaseUrlQuery, 1), 1);
  EXPECT_EQ(Slot(kBaseUrlQuery), "");
  EXPECT_EQ(GetOrSetCurrentBaseUrl(resource, 10, kBaseUrlToken, 0), 0);
  // A negative count reads into nothing, so it succeeds as for any other text.
  EXPECT_EQ(GetOrSetCurrentBaseUrl(resource, -1, kBaseUrlToken, 0), 1);
}

}  // namespace
}  // namespace nimbix
