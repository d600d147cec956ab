// The verdict CSV format of `verdicts import` and `verdicts list`.
#include "store/verdict_csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbix::cloud {
namespace {

// 40 digits in mixed case, so the reading test can see them come back in lower case.
const std::string kSha1 = "0123456789ABCDEF0123456789abcdef01234567";

TEST(VerdictCsv, ReadsColumnsInAnyOrderWithDefaultsAndQuotes) {
  // The header puts digest before kind, and the input mixes both styles of line end. The blank
  // line between the records is skipped, a doubled quote inside quotes stands for one, and a
  // quoted field may run over a line end.
  std::istringstream in("digest,kind,trojan_name,level,upload_flag\r\n" + kSha1 +
                        ",mf_sha1,\"Trojan, \"\"quoted\"\"\",30,true\r\n"
                        "\n" +
                        std::string(64, 'f') + ",cert,\"two\nlines\",-1,0\n");
  std::vector<Verdict> v;
  std::string error;
  ASSERT_TRUE(ReadVerdictCsv(in, &v, &error)) << error;
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].kind, DigestKind::kMfSha1);
  EXPECT_EQ(v[0].digest_hex, "0123456789abcdef0123456789abcdef01234567");  // lowercased
  EXPECT_EQ(v[0].trojan_name, "Trojan, \"quoted\"");
  EXPECT_EQ(v[0].level, 30);
  EXPECT_TRUE(v[0].upload_flag);
  // The header has no sub_level or desc column, so these fields come back as 0 and empty.
  EXPECT_EQ(v[0].sub_level, 0);
  EXPECT_EQ(v[0].desc, "");
  // The digest of 64 digits passes because a cert digest needs a multiple of 32, not a fixed
  // length.
  EXPECT_EQ(v[1].kind, DigestKind::kCertFingerprint);
  EXPECT_EQ(v[1].trojan_name, "two\nlines");
  EXPECT_EQ(v[1].level, -1);
}

TEST(VerdictCsv, WrittenRecordsReadBackUnchanged) {
  // The values differ from one another, so a column written under another's name would show. The
  // comma, quotes and line break only survive if the writer quotes those fields, and the negative
  // score checks the sign.
  Verdict a;
  a.kind = DigestKind::kFileSha1;
  a.digest_hex = std::string(40, 'a');
  a.level = 42;
  a.sub_level = 3;
  a.trojan_name = "name, with \"quotes\"";
  a.soft_class = "c";
  a.desc = "multi\nline";
  a.ext_info = "{\"k\":1}";
  a.upload_flag = true;
  a.engine_level = 45;
  a.engine_score = -7;
  std::ostringstream out;
  WriteVerdictCsv(out, {a});
  std::istringstream in(out.str());
  std::vector<Verdict> back;
  std::string error;
  ASSERT_TRUE(ReadVerdictCsv(in, &back, &error)) << error;
  ASSERT_EQ(back.size(), 1u);
  const Verdict& b = back[0];
  EXPECT_EQ(b.kind, a.kind);
  EXPECT_EQ(b.digest_hex, a.digest_hex);
  EXPECT_EQ(b.level, a.level);
  EXPECT_EQ(b.sub_level, a.sub_level);
  EXPECT_EQ(b.trojan_name, a.trojan_name);
  EXPECT_EQ(b.soft_class, a.soft_class);
  EXPECT_EQ(b.desc, a.desc);
  EXPECT_EQ(b.ext_info, a.ext_info);
  EXPECT_EQ(b.upload_flag, a.upload_flag);
  EXPECT_EQ(b.engine_level, a.engine_level);
  EXPECT_EQ(b.engine_score, a.engine_score);
}

TEST(VerdictCsv, RejectsMalformedFilesWholeNamingTheLine) {
  // Neighbouring cases separate similar errors. The digest abc has an odd number of digits and is
  // refused as not hexadecimal, while abcd passes that check and fails on its length. For level,
  // 12x has trailing text and 99999999999 is beyond the 32-bit maximum of 2147483647. The cert
  // digest of 40 digits is 8 more than 32, so it is no multiple of it.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"", "missing header"},
      {"kind,level\nmf_sha1,1\n", "kind and digest are required"},
      {"kind,digest,colour\n", "unknown column"},
      {"kind,digest,kind\n", "appears twice"},
      {"kind,digest\nsha256," + kSha1 + "\n", "line 2: kind must be"},
      {"kind,digest\nmf_sha1,abc\n", "line 2: digest is not hexadecimal"},
      {"kind,digest\nmf_sha1,abcd\n", "line 2: a SHA-1 digest has 40"},
      {"kind,digest\ncert," + std::string(40, 'a') + "\n", "multiple of 32"},
      {"kind,digest,level\nmf_sha1," + kSha1 + ",12x\n", "level is not a 32-bit integer"},
      {"kind,digest,level\nmf_sha1," + kSha1 + ",99999999999\n", "level is not a 32-bit integer"},
      {"kind,digest,upload_flag\nmf_sha1," + kSha1 + ",maybe\n", "upload_flag must be"},
      {"kind,digest\nmf_sha1," + kSha1 + ",extra\n", "expected 2 fields, found 3"},
      {"kind,digest,desc\nmf_sha1," + kSha1 + ",\"open\n", "unterminated quoted field"},
      {"kind,digest\nmf_sha1," + kSha1 + "\nfile_sha1,zz\n", "line 3:"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // New for each case, so a record found in it afterwards can only come from the refused file.
    std::vector<Verdict> v;
    std::string error;
    EXPECT_FALSE(ReadVerdictCsv(in, &v, &error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    EXPECT_TRUE(v.empty()) << c.text;
  }
}

}  // namespace
}  // namespace nimbix::cloud
