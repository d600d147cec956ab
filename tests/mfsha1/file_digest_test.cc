// Whole-file and whole-buffer SHA-1 and MD5.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mfsha1/file_digest.h"
#include "support/apk_builder.h"
#include "support/temp_dir.h"

namespace nimbix {
namespace {

// Compares the raw digest bytes from CalcFileSha1AndMd5 and CalcBufferSha1AndMd5 with what the
// test helpers compute over the same content. Str turns each result vector into a string so the
// two sides can be compared directly. The failure cases follow the successes in each test and
// check only the return value, not what the outputs hold afterwards.
std::string Str(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(FileDigestTest, FilesOfSeveralSizesAndNames) {
  test::TempDir dir;
  std::string big;
  // The cast keeps the low byte, so i = 9 gives 286 and stores 30. The 5000 bytes make two pieces
  // of 2048 and a rest of 904.
  for (int i = 0; i < 5000; ++i) big += static_cast<char>(i * 31 + 7);
  struct Case {
    const char* label;
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", "empty.bin", ""},
      {"one piece exactly", "piece.bin", big.substr(0, 2048)},
      {"several pieces and a rest", "big.bin", big},
      {"non-ASCII UTF-8 name", "d\xc3\xa9j\xc3\xa0-\xe6\x96\x87\xe4\xbb\xb6.apk", "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Write(c.name, c.content);
    // Both vectors start with a stale byte, so the comparisons hold only if the call replaces the
    // contents instead of appending.
    std::vector<uint8_t> sha1 = {1};
    std::vector<uint8_t> md5 = {2};
    ASSERT_TRUE(CalcFileSha1AndMd5(path.c_str(), &sha1, &md5));
    EXPECT_EQ(Str(sha1), test::Sha1(c.content));
    EXPECT_EQ(Str(md5), test::Md5(c.content));
    std::vector<uint8_t> only_md5;
    ASSERT_TRUE(CalcFileSha1AndMd5(path.c_str(), nullptr, &only_md5));
    EXPECT_EQ(Str(only_md5), test::Md5(c.content));
  }
  std::vector<uint8_t> sha1;
  EXPECT_FALSE(CalcFileSha1AndMd5(dir.File("missing").c_str(), &sha1, nullptr));
  // The file exists and is readable here; the call fails because neither digest is asked for.
  EXPECT_FALSE(CalcFileSha1AndMd5(dir.Write("x", "x").c_str(), nullptr, nullptr));
  EXPECT_FALSE(CalcFileSha1AndMd5("\xff\xfe-not-utf8", &sha1, nullptr));
  EXPECT_FALSE(CalcFileSha1AndMd5(dir.path().c_str(), &sha1, nullptr));  // a folder: read error
}

TEST(FileDigestTest, BufferDigestsAndTheCallersSha1) {
  const std::string data = "memory file bytes";
  // Differs from the real SHA-1 of data, so a recomputed digest cannot pass for the caller's.
  const uint8_t custom[20] = {0xc0, 0xff, 0xee, 1,  2,  3,  4,  5,  6,  7,
                              8,    9,    10,   11, 12, 13, 14, 15, 16, 17};
  const std::string custom_str(reinterpret_cast<const char*>(custom), 20);
  std::vector<uint8_t> sha1, md5;

  ASSERT_TRUE(
      CalcBufferSha1AndMd5(data.data(), static_cast<uint32_t>(data.size()), &sha1, &md5, nullptr));
  EXPECT_EQ(Str(sha1), test::Sha1(data));
  EXPECT_EQ(Str(md5), test::Md5(data));
  // The caller's SHA-1 is taken as is; the MD5 still covers the block.
  ASSERT_TRUE(
      CalcBufferSha1AndMd5(data.data(), static_cast<uint32_t>(data.size()), &sha1, &md5, custom));
  EXPECT_EQ(Str(sha1), custom_str);
  EXPECT_EQ(Str(md5), test::Md5(data));
  // Without a block the caller's SHA-1 is enough; the MD5 is then over nothing.
  sha1.clear();
  ASSERT_TRUE(CalcBufferSha1AndMd5(nullptr, 0, &sha1, nullptr, custom));
  EXPECT_EQ(Str(sha1), custom_str);
  ASSERT_TRUE(CalcBufferSha1AndMd5(nullptr, 0, nullptr, &md5, custom));
  EXPECT_EQ(Str(md5), test::Md5(""));

  EXPECT_FALSE(CalcBufferSha1AndMd5(data.data(), 4, nullptr, nullptr, custom));
  EXPECT_FALSE(CalcBufferSha1AndMd5(nullptr, 4, &sha1, &md5, nullptr));
  // Unlike an empty file, a zero-length block fails when no SHA-1 is supplied, even with a valid
  // pointer.
  EXPECT_FALSE(CalcBufferSha1AndMd5(data.data(), 0, &sha1, &md5, nullptr));
}

}  // namespace
}  // namespace nimbix
