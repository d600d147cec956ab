/*
 * Checks the hex helpers against fixed tables: bytes to lowercase digits, one character to its
 * value, and text back to bytes. Both encoder overloads run on the same cases, and the decoder
 * gets good and malformed text. A final round trip over all 256 byte values ties encoder and
 * decoder together.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nimbix {
namespace {

using namespace std::string_literals;

TEST(Hex, LowerWritesTwoLowercaseDigitsPerByteHighHalfFirst) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  // The s suffix keeps NUL bytes: without it "\x00" would turn into an empty string and the first
  // digit pair would never be tested.
  const Case cases[] = {
      {"", ""},          {"\x00"s, "00"}, {"\x0f\xf0"s, "0ff0"}, {"\xff\xab\x01\x9c"s, "ffab019c"},
      {"abc", "616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexLower(c.bytes), c.hex);
    EXPECT_EQ(HexLower(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.hex);
  }
}

TEST(Hex, DigitValue) {
  struct Case {
    char32_t c;
    int value;
  };
  const Case cases[] = {
      {U'0', 0},     {U'9', 9},  {U'a', 10},  {U'f', 15}, {U'A', 10}, {U'F', 15},
      {U'/', -1},    {U':', -1}, {U'@', -1},  {U'G', -1}, {U'`', -1}, {U'g', -1},
      {U'\0', -1},   {U' ', -1}, {0x130, -1},  // its low byte is '0': no truncation to char
      {0xFF10, -1},                            // FULLWIDTH DIGIT ZERO
      {0x10041, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.value);
  }
  // The UTF-16 arguments of the C interface are read as they come.
  EXPECT_EQ(HexDigitValue(u'e'), 14);
  // The low byte of U+0161 is 0x61, 'a', so a value cut to eight bits would wrongly give 10.
  EXPECT_EQ(HexDigitValue(u'\u0161'), -1);
}

TEST(Hex, DecodeTakesEitherCaseAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"00ff", true, "\x00\xff"s},
      {"AbCd", true, "\xab\xcd"},
      {"616263", true, "abc"},
      {"0", false, ""},  // odd length
      {"abc", false, ""},
      {"0g", false, ""},  // not a digit
      {"g0", false, ""},
      {"00 1", false, ""},
      {"0x10", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The preset text shows that a refused decode leaves the output as it was, and that a
    // successful one replaces it instead of appending.
    std::string out = "untouched";
    EXPECT_EQ(HexDecode(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.bytes : "untouched");
  }
}

TEST(Hex, DecodeUndoesLower) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(HexDecode(HexLower(all), &back));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace nimbix
