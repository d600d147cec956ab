// Signing-certificate fingerprints: the fixtures signed by apksigner and jarsigner against the
// MD5 digests those tools printed, and crafted signature blocks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "apk_test_util.h"
#include "mfsha1/fingerprint.h"
#include "util/hex.h"

namespace nimbix {
namespace {

using test::ApkSpec;
using test::CachedSigner;
using test::KeyKind;
using test::RunPass;
using test::ZipBuilder;
using test::ZipEntrySpec;

// The expected fingerprint is rebuilt from the digests listed for the fixture and compared with
// the in-memory pass. That in-memory result then serves as the reference for the two file entry
// points and the pass without a fingerprint.
TEST(FixtureTest, FingerprintsEqualTheDigestsApksignerPrinted) {
  std::vector<test::Fixture> fixtures = test::LoadFixtures();
  // The loop below checks nothing when the list is empty, so a loader that finds too few fixtures
  // has to fail here rather than let the test pass.
  ASSERT_GE(fixtures.size(), 9u);
  for (const test::Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    std::string bytes = test::ReadFileBytes(test::FixturePath(f.file));
    ASSERT_FALSE(bytes.empty());
    std::vector<std::string> parts;
    for (const auto& hex : f.md5_hex) {
      // emplace_back returns a reference to the new string, so HexDecode writes the raw bytes
      // straight into the list.
      ASSERT_TRUE(HexDecode(hex, &parts.emplace_back())) << hex;
    }
    // A fingerprint is the raw digests joined in ascending byte order, whatever order the tool
    // listed them in. Two certificates give 2 * 16 = 32 bytes with the smaller digest first.
    std::sort(parts.begin(), parts.end());
    std::string expected;
    for (const auto& p : parts) expected += p;
    // An empty digest list is legitimate for the unsigned fixture alone. For another file it would
    // mean incomplete fixture data, and the comparison below would then expect an empty
    // fingerprint from a signed archive.
    EXPECT_EQ(f.md5_hex.empty(), f.file == "unsigned.apk");

    // From memory, from a narrow path and from a UTF-16 path: the same value.
    test::PassResult memory = RunPass(bytes);
    ASSERT_TRUE(memory.ok);
    EXPECT_EQ(HexLower(memory.fingerprint), HexLower(expected));
    EXPECT_EQ(HexLower(memory.sha1), f.mfsha1_hex);

    std::string path = test::FixturePath(f.file);
    uint8_t narrow[20];
    std::vector<uint8_t> narrow_fp;
    ASSERT_TRUE(CalcFileMfSha1AndFingerprintA(path.c_str(), narrow, &narrow_fp));
    // The hash is 20 raw bytes that may include zeros, so the length is given explicitly instead
    // of relying on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(narrow), 20), memory.sha1);
    EXPECT_EQ(std::string(narrow_fp.begin(), narrow_fp.end()), memory.fingerprint);

    // This widens the path one char at a time, which is correct for ASCII paths. A multi-byte
    // UTF-8 character would turn into several wrong UTF-16 units.
    std::u16string wide(path.begin(), path.end());
    uint8_t from_wide[20];
    std::vector<uint8_t> wide_fp;
    ASSERT_TRUE(CalcFileMfSha1AndFingerprintW(wide.c_str(), from_wide, &wide_fp));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(from_wide), 20), memory.sha1);
    EXPECT_EQ(std::string(wide_fp.begin(), wide_fp.end()), memory.fingerprint);

    // Without a fingerprint the intact blocks are only hashed: the same value.
    test::PassResult plain = RunPass(bytes, false);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.sha1, memory.sha1);
  }
}

// Gives the 16 raw bytes a pass should report for one signer: the MD5 of its certificate in DER
// form. Callers put it through HexLower where they want a readable failure message.
std::string Md5Of(const test::TestSigner& signer) {
  return test::Md5(test::CertDer(signer));
}

// The signature block is built for a given key and then renamed, so the cases separate what the
// name decides from what the content is. A name that is not recognised still leaves the pass
// successful, with an empty fingerprint.
TEST(FingerprintTest, KeyKindsAndBlockNames) {
  struct Case {
    const char* label;
    KeyKind kind;
    std::string block_name;  // replaces the signature block's name
    bool parsed;
  };
  const Case cases[] = {
      {"RSA block", KeyKind::kRsa, "META-INF/CERT.RSA", true},
      {"EC block", KeyKind::kEc, "META-INF/CERT.EC", true},
      {"DSA block", KeyKind::kDsa, "META-INF/CERT.DSA", true},
      {"lower-case name", KeyKind::kRsa, "meta-inf/cert.rsa", true},
      {"mixed-case EC name", KeyKind::kEc, "META-INF/Release.Ec", true},
      {"backslash folder", KeyKind::kRsa, "META-INF\\CERT.RSA", true},
      {"CERT.DSA.bak is only hashed", KeyKind::kDsa, "META-INF/CERT.DSA.bak", false},
      {"a block outside META-INF is payload", KeyKind::kRsa, "assets/CERT.RSA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApkSpec spec;
    spec.files = test::SamplePayload();
    std::vector<ZipEntrySpec> entries = test::SignedApkEntries(spec, {CachedSigner(c.kind)});
    // SignedApkEntries puts the signature block last, so back() is the block. The manifest, the
    // .SF file and the payload keep their names.
    entries.back().name = c.block_name;
    test::PassResult r = RunPass(ZipBuilder().AddAll(entries).Build());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexLower(r.fingerprint), c.parsed ? HexLower(Md5Of(CachedSigner(c.kind))) : "");
  }
}

TEST(FingerprintTest, TwoBlocksAreSortedWhateverTheirOrder) {
  ApkSpec spec;
  spec.files = test::SamplePayload();
  const test::TestSigner& a = CachedSigner(KeyKind::kRsa, 1);
  const test::TestSigner& b = CachedSigner(KeyKind::kEc, 2);
  std::vector<ZipEntrySpec> first = test::SignedApkEntries(spec, {a}, "ALPHA");
  std::vector<ZipEntrySpec> second = test::SignedApkEntries(spec, {b}, "BETA");
  std::vector<ZipEntrySpec> entries = first;
  // Both lists come from the same spec, so just the last two entries of the second are added.
  // Appending the whole list would duplicate the payload and the manifest.
  entries.push_back(second[second.size() - 2]);  // BETA.SF
  entries.push_back(second.back());              // BETA.EC
  // For two strings, min followed by max is the sorted concatenation. std::string compares bytes
  // as unsigned, which is the order the fingerprint uses.
  std::string expected = std::min(Md5Of(a), Md5Of(b)) + std::max(Md5Of(a), Md5Of(b));

  test::PassResult forward = RunPass(ZipBuilder().AddAll(entries).Build());
  // Reversing the whole archive places BETA.EC ahead of the ALPHA block, so a result that followed
  // archive order would differ from the forward one.
  std::reverse(entries.begin(), entries.end());
  test::PassResult backward = RunPass(ZipBuilder().AddAll(entries).Build());
  ASSERT_TRUE(forward.ok && backward.ok);
  EXPECT_EQ(HexLower(forward.fingerprint), HexLower(expected));
  EXPECT_EQ(backward.fingerprint, forward.fingerprint);
  EXPECT_EQ(backward.sha1, forward.sha1);

  // The same block twice contributes its fingerprint twice.
  std::vector<ZipEntrySpec> twice = first;
  ZipEntrySpec copy = first.back();
  copy.name = "META-INF/COPY.RSA";
  twice.push_back(copy);
  test::PassResult dup = RunPass(ZipBuilder().AddAll(twice).Build());
  ASSERT_TRUE(dup.ok);
  // Fingerprints form a list, not a set: one certificate seen in two blocks gives 32 bytes.
  // COPY.RSA has no .SF file of its own, so a block is parsed without needing a matching one.
  EXPECT_EQ(dup.fingerprint, Md5Of(a) + Md5Of(a));
}

// A PKCS#7 structure of the plain data type: well formed, but not signedData.
std::string DataPkcs7() {
  PKCS7* p7 = PKCS7_new();
  std::string der;
  // The order matters: PKCS7_set_type creates the d.data string that the next call fills. If a
  // step fails, der stays empty, and the caller's check for an empty block reports it.
  if (p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_data) == 1 &&
      ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>("x"), 1) == 1) {
    unsigned char* out = nullptr;
    // With out null, i2d_PKCS7 allocates the buffer itself and stores its address there. The bytes
    // are copied into der and the buffer is released with OPENSSL_free.
    int n = i2d_PKCS7(p7, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  PKCS7_free(p7);
  return der;
}

// signedData by signer whose certificate bag holds only other, without the signer's own.
std::string BlockWithoutSignerCert(const test::TestSigner& signer, const test::TestSigner& other) {
  PKCS7* p7 = PKCS7_new();
  // The && chain stops at the first failure, so no later call sees a half-built structure.
  // PKCS7_NOCERTS is what keeps the signer's certificate out of the bag: without it
  // PKCS7_sign_add_signer would add it beside the other one, and the case would no longer test a
  // missing certificate.
  bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
            PKCS7_content_new(p7, NID_pkcs7_data) == 1 &&
            PKCS7_add_certificate(p7, other.cert.get()) == 1 &&
            PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha256(),
                                  PKCS7_NOSMIMECAP | PKCS7_NOCERTS) != nullptr &&
            PKCS7_set_detached(p7, 1) == 1;
  BIO* data = BIO_new_mem_buf("content", 7);
  // PKCS7_final digests the content and completes the signature, so it has to follow the signer
  // and the detached setting. PKCS7_BINARY keeps the content from being converted as text.
  ok = ok && PKCS7_final(p7, data, PKCS7_BINARY | PKCS7_DETACHED) == 1;
  BIO_free(data);
  std::string der;
  unsigned char* out = nullptr;
  // A failed build skips the encoding and returns an empty string, while the cleanup below runs on
  // both paths.
  int n = ok ? i2d_PKCS7(p7, &out) : 0;
  if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  PKCS7_free(p7);
  return der;
}

TEST(FingerprintTest, BlocksThatYieldNoFingerprintStillCount) {
  const test::TestSigner& rsa = CachedSigner(KeyKind::kRsa);
  const test::TestSigner& other = CachedSigner(KeyKind::kRsa, 3);
  // The same text serves as CERT.SF in the archive and as the content that SignatureBlock signs.
  const std::string content = "Signature-Version: 1.0\r\n\r\n";
  struct Case {
    const char* label;
    std::string block;
    std::string fingerprint;
  };
  // A chain: an intermediate issues the signer's certificate; the bag holds the issuer and
  // another certificate before the signer's own.
  test::TestSigner issuer = test::MakeSigner(KeyKind::kEc, "issuer");
  test::TestSigner issued = test::MakeSigner(KeyKind::kEc, "issued", &issuer);
  {
    // The crafted block is sound apart from the missing certificate: one signer, one other
    // certificate in the bag.
    const std::string block = BlockWithoutSignerCert(rsa, other);
    // d2i_PKCS7 advances the pointer it is given, so it gets a separate variable rather than the
    // start of the block.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(block.size()));
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 1);
    EXPECT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    PKCS7_free(p7);
  }
  const Case cases[] = {
      {"two SignerInfos in one block", test::SignatureBlock(content, {rsa, other}), ""},
      {"signer found by issuer and serial, not position",
       test::SignatureBlock(content, {issued}, {issuer, other}), Md5Of(issued)},
      {"not a PKCS#7 structure", std::string(600, '\x30'), ""},
      {"a PKCS#7 structure that is not signedData", DataPkcs7(), ""},
      {"the signer's certificate missing from the bag", BlockWithoutSignerCert(rsa, other), ""},
      {"a truncated block", test::SignatureBlock(content, {rsa}).substr(0, 300), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty block would mean that a helper failed in OpenSSL. It would also take another path,
    // since an empty entry adds no hash when a fingerprint is asked for, and so must not stand in
    // for a malformed one.
    ASSERT_FALSE(c.block.empty());
    // The archive has no MANIFEST.MF, so the model below needs two digests, those of CERT.SF and
    // of the block, plus the three lower-cased names.
    std::string apk = ZipBuilder()
                          .Add("AndroidManifest.xml", "m")
                          .Add("META-INF/CERT.SF", content)
                          .Add("META-INF/CERT.RSA", c.block)
                          .Build();
    test::PassResult r = RunPass(apk);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexLower(r.fingerprint), HexLower(c.fingerprint));
    // Its SHA-1 enters the value either way.
    EXPECT_EQ(r.sha1,
              test::ModelMfSha1({test::Sha1Hex(content), test::Sha1Hex(c.block)},
                                {"androidmanifest.xml", "meta-inf/cert.sf", "meta-inf/cert.rsa"}));
    EXPECT_EQ(RunPass(apk, false).sha1, r.sha1);
  }
}

TEST(FingerprintTest, EmptyOrDamagedBlockDependsOnWhetherAFingerprintIsAsked) {
  // An empty block cannot be opened as a stream, so it adds nothing when parsed, but its
  // empty-input hash when only hashed.
  std::string apk =
      ZipBuilder().Add("AndroidManifest.xml", "m").Add("META-INF/CERT.RSA", "").Build();
  test::PassResult parsed = RunPass(apk);
  test::PassResult hashed = RunPass(apk, false);
  // An empty signature block does not fail the pass, unlike an empty MANIFEST.MF or
  // AndroidManifest.xml.
  ASSERT_TRUE(parsed.ok && hashed.ok);
  // The entry's name counts in both values. The difference is in the digest list: no string here,
  // one SHA-1 of zero bytes in the hashed case.
  EXPECT_EQ(parsed.sha1, test::ModelMfSha1({}, {"androidmanifest.xml", "meta-inf/cert.rsa"}));
  EXPECT_EQ(hashed.sha1,
            test::ModelMfSha1({test::Sha1Hex("")}, {"androidmanifest.xml", "meta-inf/cert.rsa"}));
}

TEST(FingerprintTest, SignerCertFingerprintAndHelpers) {
  const test::TestSigner& ec = CachedSigner(KeyKind::kEc);
  std::string block = test::SignatureBlock("data", {ec});
  // The BIO reads the string's memory without copying it, so block has to outlive it.
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  // Starting from three stale bytes shows that success replaces the output instead of appending to
  // it: the result must be exactly 16 bytes.
  std::vector<uint8_t> fingerprint = {1, 2, 3};
  EXPECT_EQ(SignerCertFingerprint(bio, &fingerprint), 1);
  EXPECT_EQ(std::string(fingerprint.begin(), fingerprint.end()), Md5Of(ec));
  BIO_free(bio);
  BIO* junk = BIO_new_mem_buf("junk", 4);
  // On failure the output must stay as the caller left it, which the single 9 makes visible.
  fingerprint = {9};
  EXPECT_EQ(SignerCertFingerprint(junk, &fingerprint), 0);
  EXPECT_EQ(fingerprint, std::vector<uint8_t>{9});
  BIO_free(junk);

  uint8_t md5[16];
  EXPECT_TRUE(Md5Bytes("abc", 3, md5));
  EXPECT_EQ(HexLower(std::string(reinterpret_cast<char*>(md5), 16)),
            "900150983cd24fb0d6963f7d28e17f72");
  // The match is on the end of the name, in either letter case, and the dot is required. Neither a
  // base name nor a folder is needed, so this check alone does not place a block inside META-INF.
  EXPECT_TRUE(IsSignatureBlockName("cert.rsa"));
  EXPECT_TRUE(IsSignatureBlockName("X.EC"));
  EXPECT_TRUE(IsSignatureBlockName(".dsa"));
  EXPECT_FALSE(IsSignatureBlockName("cert.rsa.sig"));
  EXPECT_FALSE(IsSignatureBlockName("cert.sf"));
  EXPECT_FALSE(IsSignatureBlockName("certrsa"));
}

// Parsing a hostile block makes OpenSSL push errors; the host's thread must not find them on
// its queue afterwards, while what the host had put there before stays.
TEST(FingerprintTest, MalformedBlocksLeaveTheOpenSslErrorQueueAsFound) {
  const std::string content = "Signature-Version: 1.0\r\n\r\n";
  const std::string truncated =
      test::SignatureBlock(content, {CachedSigner(KeyKind::kRsa)}).substr(0, 300);
  const std::string blocks[] = {std::string(600, '\x30'), truncated, "junk"};
  for (bool host_error_first : {true, false}) {
    SCOPED_TRACE(host_error_first ? "host error on the queue" : "empty queue");
    ERR_clear_error();
    // Zero is also what ERR_get_error returns on an empty queue, so one comparison after the loop
    // serves both rounds.
    unsigned long host_error = 0;
    if (host_error_first) {
      ERR_raise(ERR_LIB_USER, 42);
      // Peeking reads the error code without removing it, so the entry is still on the queue while
      // the blocks are parsed.
      host_error = ERR_peek_last_error();
    }
    for (const std::string& block : blocks) {
      std::string apk = ZipBuilder()
                            .Add("AndroidManifest.xml", "m")
                            .Add("META-INF/CERT.SF", content)
                            .Add("META-INF/CERT.RSA", block)
                            .Build();
      test::PassResult r = RunPass(apk);
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(r.fingerprint.empty());

      // The parser is also called directly, because a cleanup done around the whole pass could
      // hide errors that this function leaves behind. Three blocks through two routes make six
      // parses against one queue.
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      std::vector<uint8_t> fingerprint;
      EXPECT_EQ(SignerCertFingerprint(bio, &fingerprint), 0);
      BIO_free(bio);
    }
    // ERR_get_error removes the oldest entry. The first call must therefore give back the host's
    // error, or zero in the empty round, and the second must find nothing more.
    EXPECT_EQ(ERR_get_error(), host_error);
    const unsigned long left = ERR_get_error();
    EXPECT_EQ(left, 0u) << "left on the queue: " << ERR_error_string(left, nullptr);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace nimbix

namespace nimbix {
namespace {

// Parsing a block costs far more than hashing it; what a pass parses is bounded. A block above
// kMaxParsedSignatureBlock is only hashed; more than kMaxParsedSignatureBlocks parsed blocks
// fail the pass (overlapping entries could repeat one block tens of thousands of times).
TEST(FingerprintTest, WhatAPassParsesIsBounded) {
  const test::TestSigner& ec = CachedSigner(KeyKind::kEc);
  const std::string content = "Signature-Version: 1.0\r\n\r\n";
  const std::string small = test::SignatureBlock(content, {ec});
  // Blocks of the signer and its certificate repeated in the bag, from about 32 KiB to above
  // the bound.
  auto padded = [&](size_t at_least) {
    // The division rounds down and one is added, so the certificates alone exceed at_least. With a
    // 400-byte certificate and at_least 1000, 1000 / 400 + 1 = 3 copies make 1200 bytes.
    std::vector<test::TestSigner> bag(at_least / test::CertDer(ec).size() + 1, ec);
    return test::SignatureBlock(content, {ec}, bag);
  };
  const std::string within = padded(kMaxParsedSignatureBlock / 2);
  const std::string above = padded(kMaxParsedSignatureBlock);
  // The padded sizes depend on how long the generated certificate is. These checks confirm that
  // the two blocks really fall on opposite sides of the bound before the cases rely on it.
  ASSERT_LE(within.size(), kMaxParsedSignatureBlock);
  ASSERT_GT(above.size(), kMaxParsedSignatureBlock);
  ASSERT_LT(above.size(), 2 * kMaxParsedSignatureBlock);
  const std::string md5 = test::Md5(test::CertDer(ec));

  struct Case {
    const char* label;
    std::string block;
    int count;
    bool ok;
    // The number of MD5 values expected in the fingerprint. It is not looked at when the pass is
    // meant to fail.
    int fingerprints;
  };
  const Case cases[] = {
      {"a block within the size bound", within, 1, true, 1},
      {"a block above it", above, 1, true, 0},
      {"as many blocks as a pass parses", small, kMaxParsedSignatureBlocks, true,
       kMaxParsedSignatureBlocks},
      {"one more", small, kMaxParsedSignatureBlocks + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder b;
    b.Add("AndroidManifest.xml", "m");
    std::vector<std::string> digests;
    std::vector<std::string> names = {"androidmanifest.xml"};
    // The names differ by index while the content repeats, so the model gets count equal digests
    // and count distinct names.
    for (int i = 0; i < c.count; ++i) {
      b.Add("META-INF/C" + std::to_string(i) + ".EC", c.block);
      digests.push_back(test::Sha1Hex(c.block));
      names.push_back("meta-inf/c" + std::to_string(i) + ".ec");
    }
    const std::string apk = b.Build();
    test::PassResult r = RunPass(apk);
    ASSERT_EQ(r.ok, c.ok);
    // Blocks are always hashed the same way; without a fingerprint nothing is parsed.
    EXPECT_EQ(RunPass(apk, false).sha1, test::ModelMfSha1(digests, names));
    // The comparison above has already run for the failing case too: the archive with one block
    // too many still gives its normal value when no fingerprint is asked for, so the limit counts
    // parsed blocks, not hashed ones.
    if (!c.ok) continue;
    EXPECT_EQ(r.sha1, test::ModelMfSha1(digests, names));
    std::string expected;
    // The blocks share one signer, so sorting cannot change the result and the expected value is
    // the same 16 bytes repeated.
    for (int i = 0; i < c.fingerprints; ++i) expected += md5;
    EXPECT_EQ(HexLower(r.fingerprint), HexLower(expected));
  }
}

}  // namespace
}  // namespace nimbix
