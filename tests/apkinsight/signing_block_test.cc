// The APK Signing Block reader on blocks built here: v2 and v3 signers with certificates made by
// OpenSSL, inside archives and alone; damaged blocks and end records must fail with a message
// naming the cause. nimbix apk-info --details on such archives in every format.
#include "signing_block.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "axml_builder.h"
#include "support/apk_builder.h"
#include "support/temp_dir.h"
#include "tool_run.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace nimbix::apkinsight {
namespace {

using test::TestSigner;

// Little-endian, as the block's and the ZIP records' integers are. Each pass moves the next byte
// down and the cast keeps its low 8 bits: 0x0103 becomes 03 01 00 00.
std::string U32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}
// The low word goes first, so the eight bytes are little-endian as a whole. Pair lengths and the
// two block sizes are this wide; the lengths inside a pair's value use U32.
std::string U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v)) + U32(static_cast<uint32_t>(v >> 32));
}
// The length counts the bytes after it and not its own four, so an empty string gives four zero
// bytes.
std::string Prefixed(const std::string& bytes) {
  return U32(static_cast<uint32_t>(bytes.size())) + bytes;
}
// Prefixes each item but not the list as a whole; a caller that needs the outer length wraps the
// result in Prefixed again.
std::string Sequence(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += Prefixed(item);
  return out;
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because c >> 4 indexes the digit table: a char of 0xf0 could be
  // negative and would index before its start.
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One signer of a v2 (scheme 2) or v3 block: its signed data lists the certificates given.
std::string Signer(int scheme, const std::vector<std::string>& certificates) {
  // A v3 signer states its SDK range twice, inside the signed data and again after it, so this
  // string is used in both places below. For v2 it is empty and adds no bytes.
  const std::string sdk = scheme == 3 ? U32(24) + U32(0x7fffffff) : "";
  // One digest entry: 4 bytes of id, then 32 filler bytes behind their length, 40 in all and 44
  // with the entry's own prefix. Digests, signatures and key are filler throughout, so these
  // signers would not verify; the tests expect the reader to list their certificates all the same.
  const std::string digests = Sequence({U32(0x0103) + Prefixed(std::string(32, 'd'))});
  // The order of the fields is the format: digests, certificates, the SDK range for v3 alone, then
  // the additional attributes, which are empty here. The damaged v3 case below spells this layout
  // out by hand, so a change here needs one there too.
  const std::string signed_data =
      Prefixed(digests) + Prefixed(Sequence(certificates)) + sdk + Prefixed("");
  const std::string signatures = Sequence({U32(0x0103) + Prefixed(std::string(256, 's'))});
  return Prefixed(signed_data) + sdk + Prefixed(signatures) + Prefixed(std::string(294, 'k'));
}

// Two levels of length: Sequence puts one before each signer and Prefixed one before them all. An
// empty list thus gives four zero bytes, a well-formed value with no signers in it.
std::string SchemeValue(const std::vector<std::string>& signers) {
  return Prefixed(Sequence(signers));
}

// The length covers the 4-byte id and the value but not its own 8 bytes: a 10-byte value is
// written with length 14 and takes 22 bytes.
std::string Pair(uint32_t id, const std::string& value) {
  return U64(value.size() + 4) + U32(id) + value;
}

// The whole block around its pairs: leading size, pairs, footer size, magic.
std::string Block(const std::string& pairs) {
  // Both size fields hold the same number, which counts the pairs, the 8-byte footer size and the
  // 16-byte magic but not the leading size. For 100 bytes of pairs it is 124, and the block is 132
  // bytes long.
  const uint64_t size = pairs.size() + 24;
  return U64(size) + pairs + U64(size) + "APK Sig Block 42";
}

// The archive with block inserted before its central directory (no Zip64, no comment).
std::string WithSigningBlock(const std::string& archive, const std::string& block) {
  // An end record without a comment is exactly 22 bytes, so it starts that far from the end; its
  // 4-byte central directory offset is at byte 16. An archive with a comment would have the wrong
  // bytes read here.
  const size_t record = archive.size() - 22;
  uint32_t cd = 0;
  for (int i = 0; i < 4; ++i)
    cd |= static_cast<uint32_t>(static_cast<uint8_t>(archive[record + 16 + i])) << (8 * i);
  // The block goes after the entries' data, so the local header offsets kept in the central
  // directory stay right. Only the directory itself moves, which is why the end record's offset is
  // the one field rewritten below.
  std::string out = archive.substr(0, cd) + block + archive.substr(cd);
  const std::string moved = U32(static_cast<uint32_t>(cd + block.size()));
  // The position is counted from the end of out, since the end record has moved by the block's
  // length. Four bytes replace four, so nothing else shifts.
  out.replace(out.size() - 22 + 16, 4, moved);
  return out;
}

// The two signers are made once for the suite and shared by its tests, which only read them. Every
// call of GoodPairs therefore holds the same certificates, and a test can compute the digests it
// expects from rsa_ and ec_.
class SigningBlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestSigner(test::MakeSigner(test::KeyKind::kRsa, "Block RSA"));
    ec_ = new TestSigner(test::MakeSigner(test::KeyKind::kEc, "Block EC"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  // v2: the RSA signer (whose list also holds the EC certificate second) and the EC signer; v3:
  // the EC signer; and a padding pair, which is skipped.
  static std::string GoodPairs() {
    const std::string rsa = test::CertDer(*rsa_), ec = test::CertDer(*ec_);
    // The reader's results are expected in this order: signers[0] and [1] from the v2 pair, [2]
    // from the v3 pair. The EC certificate that comes second in the RSA signer's list must not add
    // an entry.
    return Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {rsa, ec}), Signer(2, {ec})})) +
           Pair(0x42726577, std::string(100, '\0')) +
           Pair(kSchemeV3BlockId, SchemeValue({Signer(3, {ec})}));
  }
  static TestSigner* rsa_;
  static TestSigner* ec_;
};
TestSigner* SigningBlockTest::rsa_ = nullptr;
TestSigner* SigningBlockTest::ec_ = nullptr;

// The digests are taken over the certificate's whole DER encoding. MD5 and SHA-1 are compared by
// value and SHA-256 by its length of 64 hex digits; the caller compares the SHA-256 values of
// different signers with each other.
void ExpectCertificate(const ApkSigner& signer, int scheme, const TestSigner& cert,
                       const std::string& subject) {
  const std::string der = test::CertDer(cert);
  EXPECT_EQ(signer.scheme, scheme);
  EXPECT_EQ(signer.md5, HexOf(test::Md5(der)));
  EXPECT_EQ(signer.sha1, HexOf(test::Sha1(der)));
  EXPECT_EQ(signer.sha256.size(), 64u);
  EXPECT_EQ(signer.subject, subject);
}

TEST_F(SigningBlockTest, ListsEachSchemesSignersFirstCertificate) {
  const std::string apk = WithSigningBlock(test::ZipBuilder().AddAll(test::SamplePayload()).Build(),
                                           Block(GoodPairs()));
  MemorySource source(reinterpret_cast<const uint8_t*>(apk.data()), apk.size());
  std::vector<ApkSigner> signers;
  std::string error;
  ASSERT_TRUE(ReadApkSigners(source, &signers, &error)) << error;
  ASSERT_EQ(signers.size(), 3u);
  ExpectCertificate(signers[0], 2, *rsa_, "CN=Block RSA, O=Nimbix Tests");
  ExpectCertificate(signers[1], 2, *ec_, "CN=Block EC, O=Nimbix Tests");
  ExpectCertificate(signers[2], 3, *ec_, "CN=Block EC, O=Nimbix Tests");
  // The v2 and v3 signers share the EC certificate, so their digests must be equal, while the RSA
  // signer's must differ.
  EXPECT_EQ(signers[1].sha256, signers[2].sha256);
  EXPECT_NE(signers[0].sha256, signers[1].sha256);

  // An archive without a block (and a Zip64 one) lists no signers and is no error.
  for (const std::string& plain :
       {test::ZipBuilder().AddAll(test::SamplePayload()).Build(),
        test::FullZip64(test::ZipBuilder().AddAll(test::SamplePayload()).Build())}) {
    ASSERT_FALSE(plain.empty());
    MemorySource none(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    // signers still holds the three entries from above on the first pass, so the check for
    // emptiness also shows that the reader clears what an earlier call left.
    EXPECT_TRUE(ReadApkSigners(none, &signers, &error)) << error;
    EXPECT_TRUE(signers.empty());
  }
}

// Each damage, built from the good pairs or block, with the words its message must hold.
TEST_F(SigningBlockTest, DamagedBlocksFailNamingTheCause) {
  const std::string rsa = test::CertDer(*rsa_);
  const std::string good = Block(GoodPairs());
  std::string footer_mismatch = good;
  // The right value is good.size() - 8, since the leading size does not count itself. This one is
  // 8 too small, and the footer keeps the right one, so the two disagree.
  footer_mismatch.replace(0, 8, U64(good.size() - 16));
  std::string short_footer = good;
  // The footer size starts 24 bytes from the end, before the 16-byte magic. It gets the same
  // value, 8 too small, while the leading size stays right.
  short_footer.replace(good.size() - 24, 8, U64(good.size() - 16));
  std::string bad_cert = rsa;
  bad_cert[0] = 0x31;  // a SET, not a SEQUENCE
  struct Case {
    const char* name;
    std::string block;
    const char* message;
  };
  // Apart from the first two, each case goes through Block, so its sizes and magic are right and
  // the reader must get as far as the damage inside. The claimed lengths miss by plain amounts:
  // 1000 bytes where 4 follow, 3 where the id alone needs 4, 50 where "abc" follows. Signers,
  // certificates and entries are numbered from 1 in the messages. In the last case a good first
  // signer must not hide the damaged second.
  const std::vector<Case> cases = {
      {"leading size differs", footer_mismatch, "leading size"},
      {"footer size differs", short_footer, "footer size"},
      {"pair length past the end", Block(U64(1000) + U32(kSchemeV2BlockId)), "claims 1000 bytes"},
      {"pair length below its id", Block(U64(3) + U32(0)), "claims 3 bytes"},
      {"pair length truncated", Block(std::string(5, '\0')), "length of signing block entry 1"},
      {"two v2 blocks",
       Block(Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {rsa})})) +
             Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {rsa})}))),
       "two blocks of id 0x7109871a"},
      {"no signers", Block(Pair(kSchemeV3BlockId, SchemeValue({}))), "v3 block lists no signers"},
      {"signer sequence past the value", Block(Pair(kSchemeV2BlockId, U32(50) + "abc")),
       "signer sequence claims 50 bytes"},
      {"signer past its sequence", Block(Pair(kSchemeV2BlockId, Prefixed(U32(99)))),
       "v2 signer 1 claims 99 bytes"},
      {"no certificate", Block(Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {})}))),
       "v2 signer 1 lists no certificate"},
      {"certificate not DER", Block(Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {bad_cert})}))),
       "certificate 1 is not a DER X.509"},
      {"bytes after the certificate",
       Block(Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {rsa + "xy"})}))),
       "2 bytes after the certificate"},
      {"v3 signer without its SDK range",
       Block(
           Pair(kSchemeV3BlockId, SchemeValue({Prefixed(Prefixed("") + Prefixed(Prefixed(rsa))) +
                                               U32(24) + U32(28) + Prefixed("") + Prefixed("")}))),
       "signed SDK range is truncated"},
      {"second signer's certificate damaged",
       Block(Pair(kSchemeV2BlockId, SchemeValue({Signer(2, {rsa}), Signer(2, {"junk"})}))),
       "v2 signer 2's certificate 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ApkSigner> signers;
    std::string error;
    EXPECT_FALSE(ParseSigningBlock(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size(),
                                   &signers, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The same block inside an archive fails the same way.
    const std::string apk =
        WithSigningBlock(test::ZipBuilder().Add("AndroidManifest.xml", "m").Build(), c.block);
    MemorySource source(reinterpret_cast<const uint8_t*>(apk.data()), apk.size());
    std::string archive_error;
    EXPECT_FALSE(ReadApkSigners(source, &signers, &archive_error));
    // (There the footer's size frames the block, so a footer that disagrees is found as a
    // leading size that does.)
    if (c.block == short_footer) {
      // Framed by a footer size 8 too small, the block seems to start 8 bytes late, at the first
      // pair's length. That is the number then compared as the leading size, and it does not
      // match.
      EXPECT_NE(archive_error.find("leading size"), std::string::npos) << archive_error;
    } else {
      // The whole text must be equal, so the archive reader may not add words of its own to a
      // message about the block's contents.
      EXPECT_EQ(archive_error, error);
    }
  }
}

// Damage to the framing as found from the archive's end: sizes that do not fit, past the bound,
// and end records that point nowhere.
TEST_F(SigningBlockTest, DamagedFramingInTheArchiveFails) {
  const std::string archive = test::ZipBuilder().Add("AndroidManifest.xml", "m").Build();
  const std::string good = WithSigningBlock(archive, Block(GoodPairs()));
  // Gives the position of the footer's size field. The block ends where the central directory
  // starts, so the field is 24 bytes before the offset in the end record: 8 for itself and 16 for
  // the magic.
  auto footer_at = [&](const std::string& apk) {
    uint32_t offset = 0;
    for (int i = 0; i < 4; ++i)
      offset |= static_cast<uint32_t>(static_cast<uint8_t>(apk[apk.size() - 22 + 16 + i]))
                << (8 * i);
    return offset - 24;
  };
  std::string too_big = good, huge = good, tiny = good, past = good;
  // The length of the whole archive is more than what lies before the directory, yet far below 16
  // MiB for so small an archive, so the fit is what fails and not the bound. The magic is left
  // whole in all three footer cases, so a block is still recognised.
  too_big.replace(footer_at(good), 8, U64(good.size()));
  // 2^40 bytes would not fit before the directory either; the expected message requires the bound
  // to be checked first.
  huge.replace(footer_at(good), 8, U64(uint64_t{1} << 40));
  // A block with no pairs at all already has size 24, so 8 cannot hold even the footer.
  tiny.replace(footer_at(good), 8, U64(8));
  past.replace(past.size() - 22 + 16, 4, U32(0x7ffffff0));
  std::string no_record = good;
  // One byte of the end record's signature changes, from 06 to 07, and the length stays the same,
  // so the record is missing although its 22 bytes are there.
  no_record.replace(no_record.size() - 22, 4, "PK\x05\x07");
  struct Case {
    const char* name;
    std::string apk;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"block larger than what precedes the directory", too_big, "does not fit before"},
      {"block size past the bound", huge, "past the bound of 16 MiB"},
      {"block size below its framing", tiny, "footer size 8"},
      {"directory offset past the end record", past, "past the end record"},
      {"no end record", no_record, "no end of central directory record"},
      {"shorter than an end record", "PK\x05\x06", "shorter than an end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(reinterpret_cast<const uint8_t*>(c.apk.data()), c.apk.size());
    std::vector<ApkSigner> signers;
    std::string error;
    EXPECT_FALSE(ReadApkSigners(source, &signers, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Every truncation of a whole block (kept framed: the sizes and magic rewritten) fails cleanly
// or lists signers; it never reads past what it was given (the sanitizers watch).
TEST_F(SigningBlockTest, EveryTruncatedPairsRegionFailsCleanly) {
  const std::string pairs = GoodPairs();
  // n = 0 gives a block with no pairs. Block computes the sizes anew for each cut, so the framing
  // is right each time and the parser has to notice the cut inside the pairs.
  for (size_t n = 0; n < pairs.size(); ++n) {
    const std::string block = Block(pairs.substr(0, n));
    std::vector<ApkSigner> signers;
    std::string error;
    // Either result is accepted, because a cut can fall between two pairs: right after the v2
    // pair, what is left is a complete block. A failure must still bring a message.
    if (!ParseSigningBlock(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &signers,
                           &error)) {
      EXPECT_FALSE(error.empty()) << n;
    }
  }
}

// nimbix apk-info --details on an archive with a compiled manifest and a signing block.
TEST_F(SigningBlockTest, ApkInfoDetailsListsManifestAndSignersInEveryFormat) {
  test::TempDir dir;
  const std::string manifest = ManifestDocument();
  const std::string archive =
      test::ZipBuilder().Add("AndroidManifest.xml", manifest).Add("classes.dex", "dex").Build();
  const std::string apk = dir.Write("app.apk", WithSigningBlock(archive, Block(GoodPairs())));
  const std::string rsa = HexOf(test::Md5(test::CertDer(*rsa_)));

  ToolRun table = RunNimbix({"apk-info", "--details", apk});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // The lines are searched for as one string, so their order, their alignment and the absence of
  // other lines between them are checked as well as the values.
  EXPECT_NE(table.out.find("  package:     org.nimbix.sample\n"
                           "  version:     code 42, name 4.2\n"
                           "  sdk:         min 21, target 30\n"
                           "  permissions: android.permission.INTERNET\n"
                           "               android.permission.CAMERA\n"
                           "  v2 signer 1: CN=Block RSA, O=Nimbix Tests\n"
                           "    md5:       " +
                           rsa + "\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("  v3 signer 1: CN=Block EC, O=Nimbix Tests\n"), std::string::npos);

  // The first pass merely gives --details twice; the second adds --memory. Both must list the same
  // manifest and signers.
  for (const char* mode : {"--details", "--memory"}) {
    SCOPED_TRACE(mode);
    ToolRun json = RunNimbix({"apk-info", "--details", mode, "--json", apk});
    EXPECT_EQ(json.status, 0) << json.err;
    // With exceptions off, output that is not JSON gives a discarded value, which is no array. The
    // assertion below then stops the test and prints the raw output.
    const nlohmann::json all = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(all.is_array() && all.size() == 1) << json.out;
    const nlohmann::json& entry = all[0];
    EXPECT_EQ(entry["manifest"]["package"], "org.nimbix.sample");
    EXPECT_EQ(entry["manifest"]["version_code"], "42");
    EXPECT_EQ(entry["manifest"]["target_sdk"], "30");
    // Two plain strings in braces make a JSON array, so the order of the permissions counts too.
    EXPECT_EQ(entry["manifest"]["permissions"],
              nlohmann::json({"android.permission.INTERNET", "android.permission.CAMERA"}));
    ASSERT_EQ(entry["signers"].size(), 3u);
    EXPECT_EQ(entry["signers"][0]["scheme"], "v2");
    EXPECT_EQ(entry["signers"][0]["md5"], rsa);
    EXPECT_EQ(entry["signers"][2]["scheme"], "v3");
    EXPECT_EQ(entry["signers"][2]["subject"], "CN=Block EC, O=Nimbix Tests");
  }

  ToolRun csv = RunNimbix({"apk-info", "--details", "--format", "csv", apk});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find(",signer_schemes,signer_md5,"), std::string::npos) << csv.out;
  // An archive has one row, so the values of its three signers share a field, separated by spaces.
  // The space after the first MD5 shows that another digest follows it.
  EXPECT_NE(csv.out.find(",org.nimbix.sample,42,4.2,21,30,"
                         "android.permission.INTERNET android.permission.CAMERA,v2 v2 v3," +
                         rsa + " "),
            std::string::npos)
      << csv.out;
  // Subjects contain commas and spaces, so they are joined with semicolons and the field is
  // quoted.
  EXPECT_NE(csv.out.find(",\"CN=Block RSA, O=Nimbix Tests; CN=Block EC, O=Nimbix Tests; "
                         "CN=Block EC, O=Nimbix Tests\","),
            std::string::npos)
      << csv.out;

  // Without --details the output is what it was: no manifest or signer fields.
  ToolRun plain = RunNimbix({"apk-info", apk});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find("package:"), std::string::npos);
  EXPECT_EQ(plain.out.find("v2 signer"), std::string::npos);
}

TEST_F(SigningBlockTest, ApkInfoDetailsNamesADamagedBlockAndManifest) {
  test::TempDir dir;
  const std::string archive =
      test::ZipBuilder().Add("AndroidManifest.xml", ManifestDocument()).Build();
  // The block is framed correctly and its v3 pair is well formed but empty, so the error comes
  // from the signers alone. The tool must exit with 1 and still print the rest.
  const std::string apk = dir.Write(
      "bad.apk", WithSigningBlock(archive, Block(Pair(kSchemeV3BlockId, SchemeValue({})))));
  ToolRun run = RunNimbix({"apk-info", "--details", apk});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("APK Signing Block: v3 block lists no signers"), std::string::npos)
      << run.err;
  // The library's values and the manifest are still listed.
  EXPECT_NE(run.out.find("  mf-sha1:     "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  package:     org.nimbix.sample"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  signers:     (APK Signing Block: v3 block lists no signers)"),
            std::string::npos)
      << run.out;

  // This archive has no signing block, so the manifest is its one error, and signers must be an
  // empty array rather than absent.
  const std::string junk = dir.Write(
      "junk.apk", test::ZipBuilder().Add("AndroidManifest.xml", "not compiled xml").Build());
  ToolRun bad_manifest = RunNimbix({"apk-info", "--details", "--json", junk});
  EXPECT_EQ(bad_manifest.status, 1);
  EXPECT_NE(bad_manifest.err.find("AndroidManifest.xml is not valid compiled XML"),
            std::string::npos)
      << bad_manifest.err;
  const nlohmann::json all = nlohmann::json::parse(bad_manifest.out, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == 1) << bad_manifest.out;
  EXPECT_TRUE(all[0].contains("manifest_error"));
  EXPECT_EQ(all[0]["signers"], nlohmann::json::array());
}

// What `apksigner verify --print-certs -v` printed when a fixture was made (NAME.certs.txt): the
// schemes it verified and, per signer, the certificate's subject and digests.
struct SavedListing {
  std::string text;
  std::map<int, nlohmann::json> signers;
};

SavedListing ReadSavedListing(const std::string& path) {
  // Turns apksigner's labels into the field names of the tool's JSON, so that the saved objects
  // can be compared with the tool's directly.
  static const std::map<std::string, std::string> kFields = {{"DN", "subject"},
                                                             {"SHA-256 digest", "sha256"},
                                                             {"SHA-1 digest", "sha1"},
                                                             {"MD5 digest", "md5"}};
  SavedListing saved;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    saved.text += line + "\n";
    const std::string prefix = "Signer #";
    const size_t field = line.find(" certificate ");
    const size_t colon = line.find(": ");
    // Only lines of the form "Signer #N certificate LABEL: VALUE" pass. A colon before "
    // certificate " is refused, since the label's length below would then wrap around.
    if (line.compare(0, prefix.size(), prefix) != 0 || field == std::string::npos ||
        colon == std::string::npos || colon < field) {
      continue;
    }
    // " certificate " is 13 characters. In "Signer #1 certificate DN: CN=x" it starts at 9 and the
    // colon is at 24, so the label is the 24 - 9 - 13 = 2 characters from 22, "DN", and the value
    // starts at 26.
    const auto name = kFields.find(line.substr(field + 13, colon - field - 13));
    if (name == kFields.end()) continue;
    // atoi stops at the space after the number, so "1 certificate DN" gives 1.
    const int signer = std::atoi(line.c_str() + prefix.size());
    saved.signers[signer][name->second] = line.substr(colon + 2);
  }
  return saved;
}

// Every fixture apksigner listed: the v2/v3 signers agree with its listing for each scheme it
// verified, and a scheme it did not verify lists nobody (apksigner prints the signers of the
// newest scheme it verified; each scheme that verifies here names the same signers). The
// fixtures whose manifests aapt compiled also show their package identity.
TEST(ApkInfoDetailsFixtures, AgreeWithTheSavedApksignerListing) {
  const std::vector<std::string> names = {"insight_rsa_v1v2v3",
                                          "insight_ec_v1v3",
                                          "insight_two_signers_v1v2",
                                          "apksigner_rsa_v1v2",
                                          "apksigner_rsa_v1",
                                          "apksigner_ec_v1",
                                          "apksigner_dsa_v1",
                                          "apksigner_two_signers_v1",
                                          "jarsigner_rsa",
                                          "jarsigner_ec",
                                          "jarsigner_dsa"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string base = std::string(NIMBIX_APK_FIXTURES) + "/" + name;
    const SavedListing saved = ReadSavedListing(base + ".certs.txt");
    // A listing that cannot be opened reads as empty. Without this check, want would be empty too,
    // and a fixture with no v2 or v3 signers would agree with it.
    ASSERT_FALSE(saved.signers.empty()) << base << ".certs.txt";

    ToolRun run = RunNimbix({"apk-info", "--details", "--json", base + ".apk"});
    const nlohmann::json all = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(all.is_array() && all.size() == 1) << run.out;
    for (const char* scheme : {"v2", "v3"}) {
      nlohmann::json listed = nlohmann::json::array();
      // Each signer is a copy, so erasing its scheme leaves the parsed output whole for the second
      // scheme's pass. The erase is needed because the saved objects have no such field and the
      // comparison is exact.
      for (nlohmann::json signer : all[0]["signers"]) {
        if (signer["scheme"] != scheme) continue;
        signer.erase("scheme");
        listed.push_back(signer);
      }
      nlohmann::json want = nlohmann::json::array();
      const std::string verified = std::string("Verified using ") + scheme +
                                   " scheme (APK Signature Scheme " + scheme + "): true";
      // When the line is absent, want stays empty, so a fixture signed with v1 alone must list no
      // signer under either scheme.
      if (saved.text.find(verified) != std::string::npos) {
        for (const auto& entry : saved.signers) want.push_back(entry.second);
      }
      EXPECT_EQ(listed, want) << scheme;
    }
    // rfind with position 0 matches at the start only, so this tests for the prefix. The other
    // fixtures skip the exit status as well as the manifest values.
    if (name.rfind("insight_", 0) != 0) continue;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(all[0]["manifest"]["package"], "org.nimbix.fixture");
    EXPECT_EQ(all[0]["manifest"]["version_code"], "7");
    EXPECT_EQ(all[0]["manifest"]["version_name"], "1.2.3");
    EXPECT_EQ(all[0]["manifest"]["min_sdk"], "24");
    EXPECT_EQ(all[0]["manifest"]["target_sdk"], "30");
  }
}

}  // namespace
}  // namespace nimbix::apkinsight
