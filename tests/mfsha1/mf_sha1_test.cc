// The manifest SHA-1 pass over crafted archives: what enters the value, what fails the pass,
// and the bounds on what a hostile archive can make it inflate.
#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "apk_test_util.h"
#include "mfsha1/entry_digests.h"
#include "mfsha1/evp_digest.h"
#include "mfsha1/minizip/bio_zip.h"
#include "mfsha1/minizip/zip_archive.h"
#include "support/resident_peak.h"
#include "util/hex.h"

namespace nimbix {
namespace {

using test::ApkSpec;
using test::ModelMfSha1;
using test::RunPass;
using test::ZipBuilder;
using test::ZipEntrySpec;

std::vector<ZipEntrySpec> SignedSample(const ApkSpec& spec) {
  return test::SignedApkEntries(spec, {test::CachedSigner(test::KeyKind::kRsa)});
}

ApkSpec SampleSpec() {
  ApkSpec spec;
  spec.files = test::SamplePayload();
  return spec;
}

std::string Build(const std::vector<ZipEntrySpec>& entries) {
  return ZipBuilder().AddAll(entries).Build();
}

ZipEntrySpec* Find(std::vector<ZipEntrySpec>* entries, const std::string& name) {
  for (auto& e : *entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string Lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

TEST(MfSha1Test, ValueFollowsItsDefinition) {
  // AndroidManifest.xml, classes.dex, MANIFEST.MF, CERT.SF, CERT.RSA, in this order.
  ApkSpec spec;
  spec.files = {{"AndroidManifest.xml", "compiled manifest"}, {"classes.dex", "dex code"}};
  std::vector<ZipEntrySpec> entries = SignedSample(spec);
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> digests = {test::Base64(test::Sha1("compiled manifest")),
                                      test::Base64(test::Sha1("dex code"))};
  for (size_t i = 2; i < 5; ++i) digests.push_back(test::Sha1Hex(entries[i].data));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(Lowered(e.name));

  test::PassResult r = RunPass(Build(entries));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(HexLower(r.sha1), HexLower(ModelMfSha1(digests, names)));
  EXPECT_EQ(r.fingerprint, test::Md5(test::CertDer(test::CachedSigner(test::KeyKind::kRsa))));
}

TEST(MfSha1Test, WhatChangesTheValueAndWhatDoesNot) {
  const std::vector<ZipEntrySpec> base = SignedSample(SampleSpec());
  const test::PassResult reference = RunPass(Build(base));
  ASSERT_TRUE(reference.ok);

  struct Variant {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    bool same;
  };
  std::vector<Variant> variants;
  {
    auto e = base;
    std::reverse(e.begin(), e.end());
    variants.push_back({"entries in another order", e, true});
  }
  {
    auto e = base;
    Find(&e, "assets/A.png")->name = "Assets/a.PNG";
    variants.push_back({"a name differing only in letter case", e, true});
  }
  {
    auto e = base;
    Find(&e, "classes.dex")->data = "patched code without a new manifest";
    variants.push_back({"payload bytes changed without the manifest", e, true});
  }
  {
    auto e = base;
    for (auto& entry : e) entry.method = ZipEntrySpec::Method::kStored;
    variants.push_back({"every entry stored instead of deflated", e, true});
  }
  {
    auto e = base;
    Find(&e, "res/layout/main.xml")->name = "res/layout/main2.xml";
    variants.push_back({"a payload entry renamed", e, false});
  }
  {
    auto e = base;
    Find(&e, "META-INF/CERT.SF")->name = "META-INF/CERT2.SF";
    variants.push_back({"a META-INF entry renamed", e, false});
  }
  {
    auto e = base;
    e.push_back({"assets/extra.bin", "one more entry"});
    variants.push_back({"one more payload entry", e, false});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.label);
    test::PassResult r = RunPass(Build(v.entries));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sha1 == reference.sha1, v.same);
    EXPECT_EQ(r.fingerprint, reference.fingerprint);
  }
  // The same entries in a zip64 archive.
  test::PassResult zip64 = RunPass(ZipBuilder().AddAll(base).Zip64().Build());
  ASSERT_TRUE(zip64.ok);
  EXPECT_EQ(zip64.sha1, reference.sha1);
}

TEST(MfSha1Test, DamagedOrEmptyEntries) {
  const ApkSpec spec = SampleSpec();
  const std::vector<ZipEntrySpec> base = SignedSample(spec);
  std::vector<std::string> names;
  for (const auto& e : base) names.push_back(Lowered(e.name));
  std::vector<std::string> manifest_digests;
  for (const auto& f : spec.files) manifest_digests.push_back(test::Base64(test::Sha1(f.data)));

  {
    SCOPED_TRACE("a META-INF entry with a wrong CRC is left out");
    auto e = base;
    Find(&e, "META-INF/CERT.SF")->wrong_crc = true;
    Find(&e, "META-INF/CERT.SF")->method = ZipEntrySpec::Method::kStored;
    std::vector<std::string> digests = manifest_digests;
    digests.push_back(test::Sha1Hex(Find(&e, "META-INF/MANIFEST.MF")->data));
    digests.push_back(test::Sha1Hex(Find(&e, "META-INF/CERT.RSA")->data));
    test::PassResult r = RunPass(Build(e));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(HexLower(r.sha1), HexLower(ModelMfSha1(digests, names)));
  }
  struct Failing {
    const char* label;
    const char* entry;
    bool wrong_crc;
    bool empty;
  };
  const Failing failing[] = {
      {"MANIFEST.MF with a wrong CRC", "META-INF/MANIFEST.MF", true, false},
      {"empty MANIFEST.MF", "META-INF/MANIFEST.MF", false, true},
      {"AndroidManifest.xml with a wrong CRC", "AndroidManifest.xml", true, false},
      {"empty AndroidManifest.xml", "AndroidManifest.xml", false, true},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.label);
    auto e = base;
    ZipEntrySpec* entry = Find(&e, f.entry);
    if (f.wrong_crc) {
      entry->wrong_crc = true;
      entry->method = ZipEntrySpec::Method::kStored;
    }
    if (f.empty) entry->data.clear();
    EXPECT_FALSE(RunPass(Build(e)).ok);
    EXPECT_FALSE(RunPass(Build(e), false).ok);
  }
}

TEST(MfSha1Test, ManifestWithoutDigestLinesFailsOnlyWhenNothingCameBefore) {
  const std::string manifest = "Manifest-Version: 1.0\r\nCreated-By: hand\r\n\r\n";
  const std::string sf = "Signature-Version: 1.0\r\n\r\n";
  auto build = [&](bool sf_first) {
    ZipBuilder b;
    b.Add("AndroidManifest.xml", "m");
    if (sf_first) b.Add("META-INF/CERT.SF", sf);
    b.Add("META-INF/MANIFEST.MF", manifest);
    if (!sf_first) b.Add("META-INF/CERT.SF", sf);
    return b.Build();
  };
  EXPECT_FALSE(RunPass(build(false)).ok);
  test::PassResult after = RunPass(build(true));
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.sha1,
            ModelMfSha1({test::Sha1Hex(sf), test::Sha1Hex(manifest)},
                        {"androidmanifest.xml", "meta-inf/cert.sf", "meta-inf/manifest.mf"}));
  EXPECT_TRUE(after.fingerprint.empty());
}

TEST(MfSha1Test, ArchivesWithoutManifestOrEntries) {
  // No MANIFEST.MF at all: a value over the other META-INF hashes and the names.
  std::string unsigned_apk = ZipBuilder()
                                 .Add("AndroidManifest.xml", "m")
                                 .Add("META-INF/NOTES.TXT", "notes")
                                 .Add("lib/x86/libx.so", "elf")
                                 .Build();
  test::PassResult r = RunPass(unsigned_apk);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.sha1, ModelMfSha1({test::Sha1Hex("notes")},
                                {"androidmanifest.xml", "meta-inf/notes.txt", "lib/x86/libx.so"}));
  EXPECT_TRUE(r.fingerprint.empty());
  // An archive without entries gives the SHA-1 of empty input; one whose directory lists an
  // entry that cannot be read is damaged.
  test::PassResult empty = RunPass(ZipBuilder().Build());
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.sha1, test::Sha1(""));
  EXPECT_TRUE(empty.fingerprint.empty());
  std::string damaged = ZipBuilder().Add("a.txt", "hello").Build();
  size_t central = damaged.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  damaged[central + 3] = '\x09';
  EXPECT_FALSE(RunPass(damaged).ok);
  // A directory record whose name runs past the end of the archive is damaged too, not an
  // entry without a name.
  std::string unnamed = ZipBuilder().Add("a.txt", "hello").Build();
  central = unnamed.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  unnamed[central + 28] = '\xff';
  unnamed[central + 29] = '\xff';
  EXPECT_FALSE(RunPass(unnamed).ok);
  // Junk, truncated and missing input fail.
  std::string signed_apk = Build(SignedSample(SampleSpec()));
  EXPECT_FALSE(RunPass(std::string(5000, '\x50')).ok);
  EXPECT_FALSE(RunPass(signed_apk.substr(0, signed_apk.size() / 2)).ok);
  uint8_t value[20];
  EXPECT_FALSE(CalcBufferMfSha1AndFingerprint(nullptr, 100, value, nullptr));
  EXPECT_FALSE(CalcBufferMfSha1AndFingerprint(signed_apk.data(), 0, value, nullptr));
  EXPECT_FALSE(CalcBufferMfSha1AndFingerprint(signed_apk.data(), 100, nullptr, nullptr));
  EXPECT_FALSE(CalcFileMfSha1AndFingerprintA(nullptr, value, nullptr));
  EXPECT_FALSE(CalcFileMfSha1AndFingerprintW(u"/no/such/file.apk", value, nullptr));
}

TEST(MfSha1Test, DuplicateNamesAreAllCounted) {
  std::string apk = ZipBuilder()
                        .Add("AndroidManifest.xml", "m")
                        .Add("META-INF/X.TXT", "one")
                        .Add("META-INF/X.TXT", "two")
                        .Add("res/a", "a")
                        .Add("res/a", "a")
                        .Build();
  test::PassResult r = RunPass(apk);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.sha1, ModelMfSha1({test::Sha1Hex("one"), test::Sha1Hex("two")},
                                {"androidmanifest.xml", "meta-inf/x.txt", "meta-inf/x.txt", "res/a",
                                 "res/a"}));
}

// ReadManifestDigests over the two stream kinds: a memory BIO (lines end at LF) and the
// "zip method" BIO (lines end at CR or LF).
struct DigestCase {
  const char* label;
  std::string manifest;
  std::vector<std::string> values;
};

std::vector<std::string> DigestsOf(BIO* bio) {
  ByteStringList list;
  ReadManifestDigests(bio, &list);
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

TEST(ManifestDigestsTest, LinePiecesAndValues) {
  const std::string long_prefix(250, 'x');
  const DigestCase cases[] = {
      {"CRLF lines",
       "Name: a\r\nSHA1-Digest: AAAA\r\n\r\nName: b\r\nSHA1-Digest: BBBB\r\n",
       {"AAAA", "BBBB"}},
      {"LF lines, SHA-256 and any letter case",
       "Name: a\nSHA-256-Digest: S256\nName: b\nsha1-DIGEST: lower\n",
       {"S256", "lower"}},
      {"inner and trailing spaces stay", "SHA1-Digest: a b \r\n", {"a b "}},
      {"an empty value is kept", "SHA1-Digest: \r\n", {""}},
      {"only the first marker of a piece", "X-Digest: one-Digest: two\n", {"one-Digest: two"}},
      {"no line end at the end", "SHA1-Digest: last", {"last"}},
      {"a marker straddling the 255-byte piece is not seen",
       long_prefix + "SHA1-Digest: hidden\n",
       {}},
      {"a value cut at the piece end",
       "SHA1-Digest: " + std::string(300, 'v') + "\n",
       {std::string(255 - 13, 'v')}},
      {"no digest lines", "Manifest-Version: 1.0\r\nCreated-By: x\r\n", {}},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.label);
    BIO* mem = BIO_new_mem_buf(c.manifest.data(), static_cast<int>(c.manifest.size()));
    EXPECT_EQ(DigestsOf(mem), c.values);
    BIO_free(mem);
    // The same through the streaming BIO of a manifest too large to load.
    std::string apk =
        ZipBuilder()
            .Add(test::DeflatedPrefixThenZerosEntry("META-INF/MANIFEST.MF", c.manifest, 0))
            .Build();
    std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(
        ZipOpenMemory(apk.data(), static_cast<int32_t>(apk.size())));
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(ZipOpenCurrentEntry(archive.get()), UNZ_OK);
    BIO* zip = BIO_new(BIO_s_zip());
    BIO_ctrl(zip, kBioZipSetArchive, 0, archive.get());
    EXPECT_EQ(DigestsOf(zip), c.values);
    BIO_free(zip);
  }
}

// The loaded manifest is scanned in place rather than through BIO_gets; over random manifests
// (long lines, CR, LF, markers near the 255-byte piece end) it must find what BIO_gets on the
// same memory BIO yields, piece by piece.
// What BIO_gets on a memory BIO over the manifest yields, piece by piece: the reference for
// every way the library reads a manifest it could load.
std::vector<std::string> MemoryGetsDigests(const std::string& manifest) {
  std::vector<std::string> values;
  BIO* bio = BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()));
  char piece[256];
  int n;
  while ((n = BIO_gets(bio, piece, sizeof(piece))) > 0) {
    std::string text(piece, static_cast<size_t>(n));
    size_t at = Lowered(text).find("-digest: ");
    if (at == std::string::npos) continue;
    std::string value = text.substr(at + 9);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    values.push_back(value);
  }
  BIO_free(bio);
  return values;
}

// Random manifests of up to `parts` pieces: long lines, CR, LF, markers near the 255-byte
// piece end.
std::string RandomManifest(std::mt19937* random, int parts) {
  const std::string pieces[] = {
      "SHA1-Digest: ", "-DIGEST: ",           "-digest:", "\r\n", "\n", "\r", "Name: res/x", " ",
      "QUJD",          std::string(100, 'x'), "-"};
  std::string manifest;
  const int count = static_cast<int>((*random)() % static_cast<unsigned>(parts));
  for (int i = 0; i < count; ++i) manifest += pieces[(*random)() % std::size(pieces)];
  return manifest;
}

TEST(ManifestDigestsTest, InPlaceScanMatchesBioGetsOnAMemoryBio) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    std::string manifest = RandomManifest(&random, 40);
    if (manifest.empty()) continue;
    SCOPED_TRACE(round);
    BIO* mem = BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()));
    EXPECT_EQ(DigestsOf(mem), MemoryGetsDigests(manifest));
    BIO_free(mem);
  }
}

// The pass reads MANIFEST.MF in portions without loading it; the value must be the one its
// loaded form gives, whatever falls on the portion boundaries.
TEST(ManifestDigestsTest, ThePassReadsTheManifestInPortionsAsBioGetsSplitsIt) {
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    std::string manifest = RandomManifest(&random, 4000);  // up to about 150 KB
    if (manifest.empty()) continue;
    SCOPED_TRACE(round);
    std::vector<std::string> digests = MemoryGetsDigests(manifest);
    const bool has_digests = !digests.empty();
    digests.push_back(test::Sha1Hex(manifest));
    test::PassResult r = RunPass(
        ZipBuilder().Add("AndroidManifest.xml", "m").Add("META-INF/MANIFEST.MF", manifest).Build());
    ASSERT_EQ(r.ok, has_digests);
    if (has_digests) {
      EXPECT_EQ(r.sha1, ModelMfSha1(digests, {"androidmanifest.xml", "meta-inf/manifest.mf"}));
    }
  }
}

// Over a loaded entry both read the memory BIO in place; they must still take only what is
// left of the stream and leave it at its end, as reading would, on both stream kinds.
TEST(ManifestDigestsTest, HashingAndScanningUseWhatIsLeftAndEndTheStream) {
  std::string content;
  for (int i = 0; i < 300; ++i) content += "Name: e" + std::to_string(i) + "\nSHA1-Digest: v\n";
  std::string apk = ZipBuilder().Add("META-INF/MANIFEST.MF", content).Build();
  std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(
      ZipOpenMemory(apk.data(), static_cast<int32_t>(apk.size())));
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(ZipOpenCurrentEntry(archive.get()), UNZ_OK);
  BIO* zip = BIO_new(BIO_s_zip());
  BIO_ctrl(zip, kBioZipSetArchive, 0, archive.get());
  BIO* mem = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  for (BIO* bio : {mem, zip}) {
    SCOPED_TRACE(bio == mem ? "memory BIO" : "zip method BIO");
    char head[100];
    ASSERT_EQ(BIO_read(bio, head, sizeof(head)), 100);
    std::string hex;
    ASSERT_TRUE(BioSha1Hex(bio, &hex));
    EXPECT_EQ(hex, test::Sha1Hex(content.substr(100)));
    EXPECT_EQ(BIO_read(bio, head, sizeof(head)), 0);
    ASSERT_EQ(BIO_reset(bio), 1);
    ASSERT_TRUE(BioSha1Hex(bio, &hex));
    EXPECT_EQ(hex, test::Sha1Hex(content));
    ASSERT_EQ(BIO_reset(bio), 1);
    EXPECT_EQ(DigestsOf(bio).size(), 300u);
    EXPECT_EQ(BIO_read(bio, head, sizeof(head)), 0);
  }
  BIO_free(mem);
  BIO_free(zip);
}

TEST(MfSha1BoundsTest, ManifestAboveTheLoadBoundIsStreamed) {
  // MANIFEST.MF of 256 MiB + a few bytes: never loaded, it is read as the zip stream gives
  // it. That is more than the entry points let a pass inflate, so the pass runs here on an
  // archive with a larger budget.
  const std::string head = "Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA1-Digest: QUJD\r\n";
  ZipEntrySpec manifest =
      test::DeflatedPrefixThenZerosEntry("META-INF/MANIFEST.MF", head, kZipMaxEntryLoad);
  std::string apk = ZipBuilder().Add("AndroidManifest.xml", "m").Add(manifest).Build();
  ASSERT_LT(apk.size(), 1u << 20);
  // The expected hex SHA-1 of the whole manifest, hashed piecewise.
  EvpDigest sha1(EVP_sha1());
  ASSERT_TRUE(sha1.Update(head.data(), head.size()));
  const std::string zeros(1 << 20, '\0');
  for (uint64_t i = 0; i < kZipMaxEntryLoad / zeros.size(); ++i)
    ASSERT_TRUE(sha1.Update(zeros.data(), zeros.size()));
  unsigned char digest[20];
  ASSERT_TRUE(sha1.Final(digest));

  std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(
      ZipOpenMemory(apk.data(), static_cast<int32_t>(apk.size())));
  ASSERT_NE(archive, nullptr);
  ZipSetInflateBudget(archive.get(), 2 * kZipMaxEntryLoad);
  uint8_t value[20];
  ASSERT_TRUE(CalcMfSha1AndFingerprint(archive.get(), value, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), 20),
            ModelMfSha1({"QUJD", HexLower(digest, sizeof digest)},
                        {"androidmanifest.xml", "meta-inf/manifest.mf"}));
  EXPECT_FALSE(RunPass(apk).ok);
}

TEST(MfSha1BoundsTest, OnePassInflatesAtMost128Mebibytes) {
  // Several META-INF entries of zeros (and, as its own case, AndroidManifest.xml): a few
  // hundred KB of archive that inflates to more than the pass may.
  const uint64_t each = 30ull << 20;
  auto build = [&](int count, bool manifest_of_zeros) {
    ZipBuilder b;
    if (manifest_of_zeros) {
      b.Add(test::DeflatedPrefixThenZerosEntry("AndroidManifest.xml", "\x03", each));
    } else {
      b.Add("AndroidManifest.xml", "m");
    }
    for (int i = 0; i < count; ++i) {
      b.Add(test::DeflatedZerosEntry("META-INF/BLOB" + std::to_string(i) + ".BIN", each));
    }
    return b.Build();
  };
  static_assert(kPassInflateBudget == 128ull << 20, "the cases below assume 128 MiB");
  EXPECT_TRUE(RunPass(build(4, false)).ok);   // 120 MiB
  EXPECT_FALSE(RunPass(build(5, false)).ok);  // 150 MiB
  EXPECT_TRUE(RunPass(build(3, true)).ok);    // 120 MiB, the manifest among them
  EXPECT_FALSE(RunPass(build(4, true)).ok);   // 150 MiB
}

// What a pass holds at once does not grow with the entries it reads: AndroidManifest.xml is
// only checked, MANIFEST.MF is read in portions, and the digest list is bounded.
TEST(MfSha1BoundsTest, WhatAPassHoldsDoesNotGrowWithItsEntries) {
  test::ResidentPeak probe;
  if (!probe.supported()) GTEST_SKIP() << "no resident high-water mark to read here";
  const uint64_t size = 100ull << 20;
  const std::string head = "Name: a\r\nSHA1-Digest: QUJD\r\n";
  std::string lines;
  for (size_t i = 0; i <= kMaxDigestStrings; ++i) lines += "SHA1-Digest: x\n";
  struct Case {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    bool ok;
    uint64_t most;  // bytes the peak may rise by
  };
  const Case cases[] = {
      {"AndroidManifest.xml of 100 MiB",
       {test::DeflatedPrefixThenZerosEntry("AndroidManifest.xml", "\x03", size)},
       true,
       16ull << 20},
      {"MANIFEST.MF of 100 MiB",
       {{"AndroidManifest.xml", "m"},
        test::DeflatedPrefixThenZerosEntry("META-INF/MANIFEST.MF", head, size)},
       true,
       16ull << 20},
      {"MANIFEST.MF of more digest lines than the list holds",
       {{"AndroidManifest.xml", "m"}, {"META-INF/MANIFEST.MF", lines}},
       false,
       96ull << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string apk = ZipBuilder().AddAll(c.entries).Build();
    test::ResidentPeak peak;
    EXPECT_EQ(RunPass(apk).ok, c.ok);
    EXPECT_LT(peak.Growth(), c.most);
  }
}
}  // namespace
}  // namespace nimbix

namespace nimbix {
namespace {

// The list's own sort against std::sort of std::string (unsigned byte order, prefix first).
TEST(ByteStringListTest, SortsLikeUnsignedByteComparison) {
  std::mt19937 random(42);
  std::vector<std::vector<std::string>> inputs;
  inputs.push_back({});
  inputs.push_back({"b", "", "a", "ab", "a", "\x80", "\x7f", "abc", "", "ab\xff", "ab\x01"});
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("res/drawable-xhdpi/icon_" + std::to_string(random() % 500) +
                    (random() % 3 ? ".png" : ""));
  }
  inputs.push_back(names);
  std::vector<std::string> bytes;
  for (int i = 0; i < 3000; ++i) {
    std::string s(random() % 6, '\0');
    for (char& c : s) c = static_cast<char>(random() % 4 + 0x7e);  // around the sign boundary
    bytes.push_back(s);
  }
  inputs.push_back(bytes);
  // Zero bytes and lengths around the eight bytes the sort keeps beside each string: a string
  // that ends must still come before one that goes on with a zero byte.
  std::vector<std::string> zeros;
  const char alphabet[] = {'\0', 'a', '\xff'};
  for (int i = 0; i < 3000; ++i) {
    std::string s(random() % 13, '\0');
    for (char& c : s) c = alphabet[random() % 3];
    zeros.push_back(s);
  }
  inputs.push_back(zeros);
  inputs.push_back({std::string("a"), std::string("a\0", 2), std::string("a\0\0", 3), "abcdefgh",
                    "abcdefg", std::string("abcdefgh\0", 9), "abcdefghi",
                    std::string("abcdefg\0", 8)});
  inputs.push_back(std::vector<std::string>(500, "same"));
  // Deep nesting: each string one byte longer than the last, in descending order.
  std::vector<std::string> ladder;
  for (int i = 300; i > 0; --i) ladder.push_back(std::string(static_cast<size_t>(i), 'z'));
  inputs.push_back(ladder);

  for (const auto& input : inputs) {
    ByteStringList list;
    for (const auto& s : input) list.Add(s);
    list.Sort();
    std::vector<std::string> expected = input;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(std::string(list[i]), expected[i]) << i;
  }
}

}  // namespace
}  // namespace nimbix

namespace nimbix {
namespace {

TEST(MfSha1BoundsTest, DigestListIsBounded) {
  // Empty digest lines, ten bytes each: the manifest's own hex SHA-1 is the last string.
  auto build = [](size_t lines) {
    std::string manifest;
    manifest.reserve(lines * 10);
    for (size_t i = 0; i < lines; ++i) manifest += "-Digest: \n";
    return test::ZipBuilder()
        .Add("AndroidManifest.xml", "m")
        .Add("META-INF/MANIFEST.MF", manifest)
        .Build();
  };
  EXPECT_TRUE(test::RunPass(build(kMaxDigestStrings - 1)).ok);
  EXPECT_FALSE(test::RunPass(build(kMaxDigestStrings)).ok);
}

}  // namespace
}  // namespace nimbix

namespace nimbix {
namespace {

TEST(MfSha1BoundsTest, AnEntryCutShortByTheBudgetFailsThePass) {
  // 1 + 600 + 600 bytes to inflate. The signature block is loaded whole with one read when a
  // fingerprint is asked for, and hashed piecewise otherwise; either way a budget that ends
  // inside it must fail the pass rather than leave the block out of the value.
  std::string apk = ZipBuilder()
                        .Add("AndroidManifest.xml", "m")
                        .Add("META-INF/A.BIN", std::string(600, 'a'))
                        .Add("META-INF/CERT.RSA", std::string(600, '\x30'))
                        .Build();
  struct Case {
    uint64_t budget;
    bool want_fingerprint;
    bool ok;
  };
  const Case cases[] = {
      {1201, true, true},  {1200, true, false},  {1000, true, false},
      {1201, false, true}, {1200, false, false}, {1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + (c.want_fingerprint ? " with" : " without") +
                 " fingerprint");
    std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(
        ZipOpenMemory(apk.data(), static_cast<int32_t>(apk.size())));
    ASSERT_NE(archive, nullptr);
    ZipSetInflateBudget(archive.get(), c.budget);
    uint8_t value[20];
    std::vector<uint8_t> fingerprint;
    EXPECT_EQ(
        CalcMfSha1AndFingerprint(archive.get(), value, c.want_fingerprint ? &fingerprint : nullptr,
                                 nullptr, nullptr),
        c.ok);
  }
}

}  // namespace
}  // namespace nimbix
