// AndroidManifest.xml hand-out and the four APK exports of the C interface.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apk_test_util.h"
#include "mfsha1/android_manifest.h"
#include "mfsha1/minizip/zip_archive.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"
#include "support/resident_peak.h"
#include "util/hex.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "platform/thread_locale.h"
#endif

namespace nimbix {
namespace {

using test::ZipBuilder;
using test::ZipEntrySpec;

// Result of one hand-out call. The defaults matter: the manifest export refuses a non-null data or
// a nonzero length on entry. The struct does not free the block, so each test passes data to
// ApkFreeData itself. bytes() copies the block and gives an empty string for a null one, so
// refused calls can be compared the same way.
struct Handed {
  int32_t rc = 0;
  uint8_t* data = nullptr;
  int32_t length = 0;
  std::string bytes() const {
    return data == nullptr
               ? std::string()
               : std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  }
};

// The null path makes the export read the archive from memory instead. The caller frees h.data.
Handed FromBuffer(const std::string& apk) {
  Handed h;
  h.rc = ApkGetApkAndroidManifestData(nullptr, apk.data(), static_cast<int32_t>(apk.size()),
                                      &h.data, &h.length);
  return h;
}

// Widens byte by byte, which is right for ASCII alone; the code page test converts its names with
// Utf8ToUtf16 for that reason.
std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

TEST(AndroidManifestTest, PathAndBufferGiveTheEntryWithFourZeroBytes) {
  test::TempDir dir;
  std::string content = test::SamplePayload()[0].data;
  // The manifest comes before the broken MANIFEST.MF. The order is part of the test, as an earlier
  // MANIFEST.MF without digests prevents the hand-out (see the case table in the next test).
  std::string apk = ZipBuilder()
                        .Add("classes.dex", "dex")
                        .Add("AndroidManifest.xml", content)
                        .Add("META-INF/MANIFEST.MF", "broken: never looked at")
                        .Build();
  std::string path = dir.Write("app.apk", apk);
  Handed buffer = FromBuffer(apk);
  Handed file;
  std::u16string wide = Wide(path);
  file.rc = ApkGetApkAndroidManifestData(wide.c_str(), nullptr, 0, &file.data, &file.length);
  ASSERT_EQ(buffer.rc, 1);
  ASSERT_EQ(file.rc, 1);
  EXPECT_EQ(buffer.bytes(), content);
  EXPECT_EQ(file.bytes(), content);
  // The four zero bytes lie just past the block's length and are not counted in it, so the bytes()
  // checks above cannot see them.
  EXPECT_EQ(std::memcmp(buffer.data + buffer.length, "\0\0\0\0", 4), 0);
  EXPECT_EQ(ApkFreeData(buffer.data), 1);
  EXPECT_EQ(ApkFreeData(file.data), 1);
  // Freeing null is harmless but reports 0, which lets later tests free the result of a refused
  // call without a check.
  EXPECT_EQ(ApkFreeData(nullptr), 0);
}

TEST(AndroidManifestTest, WhichArchivesHandOutAManifest) {
  std::string content = "binary xml";
  // Stored rather than deflated, so the content itself is intact and the CRC is the one thing
  // wrong with the entry.
  ZipEntrySpec bad_crc{"AndroidManifest.xml", content, ZipEntrySpec::Method::kStored};
  bad_crc.wrong_crc = true;
  struct Case {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    bool handed;
  };
  // The first root entry whose name matches in any letter case decides: a damaged one is not
  // passed over for a later good one. The last two cases differ in whether MANIFEST.MF is the
  // first META-INF entry. When it is, its missing digests stop the hand-out; with CERT.SF in
  // front, the manifest is still handed out.
  const Case cases[] = {
      {"other letter case at the root", {{"androidmanifest.XML", content}}, true},
      {"the first of two",
       {{"AndroidManifest.xml", content}, {"AndroidManifest.xml", "2nd"}},
       true},
      {"only under res/", {{"res/AndroidManifest.xml", content}}, false},
      {"empty entry", {{"AndroidManifest.xml", ""}}, false},
      {"wrong CRC", {bad_crc}, false},
      {"a damaged first one hides a good second one",
       {bad_crc, {"AndroidManifest.xml", content}},
       false},
      {"an earlier MANIFEST.MF without digests",
       {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"}, {"AndroidManifest.xml", content}},
       false},
      {"an earlier MANIFEST.MF after another META-INF entry",
       {{"META-INF/CERT.SF", "x"},
        {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
        {"AndroidManifest.xml", content}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The archive is a temporary that is gone after this statement, while h.bytes() is read below,
    // so the block must not point into the input buffer.
    Handed h = FromBuffer(ZipBuilder().AddAll(c.entries).Build());
    EXPECT_EQ(h.rc, c.handed ? 1 : 0);
    EXPECT_EQ(h.bytes(), c.handed ? content : "");
    EXPECT_EQ(h.data == nullptr, !c.handed);
    ApkFreeData(h.data);
  }
}

TEST(AndroidManifestTest, ArgumentChecksAndTheLoadBound) {
  std::string apk = ZipBuilder().Add("AndroidManifest.xml", "m").Build();
  uint8_t* data = nullptr;
  int32_t length = 0;
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, nullptr, 10, &data, &length), 0);
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, apk.data(), 0, &data, &length), 0);
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, apk.data(), 10, nullptr, &length), 0);
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, apk.data(), 10, &data, nullptr), 0);
  EXPECT_EQ(ApkGetApkAndroidManifestData(u"/no/such/app.apk", nullptr, 0, &data, &length), 0);
  // Outputs that are not empty on entry are refused and kept.
  uint8_t marker = 7;
  // Archive and size are valid in this call and the next, which leaves the non-empty output as the
  // reason for the refusal.
  data = &marker;
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, apk.data(), static_cast<int32_t>(apk.size()),
                                         &data, &length),
            0);
  EXPECT_EQ(data, &marker);
  // Cleared so that the next call is refused for its length of 3 and not for the pointer.
  data = nullptr;
  length = 3;
  EXPECT_EQ(ApkGetApkAndroidManifestData(nullptr, apk.data(), static_cast<int32_t>(apk.size()),
                                         &data, &length),
            0);
  EXPECT_EQ(length, 3);

  // A manifest above the load bound is streamed for the MF SHA-1 but never handed out whole.
  std::string big =
      ZipBuilder()
          .Add(test::DeflatedPrefixThenZerosEntry("AndroidManifest.xml", "\x03", kZipMaxEntryLoad))
          .Build();
  // The entry is one prefix byte plus kZipMaxEntryLoad zeros, so it is a single byte over the
  // bound. The hand-out fails, yet the MF SHA-1 pass over the same archive must succeed.
  Handed h = FromBuffer(big);
  EXPECT_EQ(h.rc, 0);
  EXPECT_EQ(h.data, nullptr);
  EXPECT_TRUE(test::RunPass(big).ok);
}

// The block handed out is the one the entry is inflated into: the hand-out holds the manifest
// once. A manifest recorded above the hand-out bound is refused before anything is inflated.
TEST(AndroidManifestTest, TheHandOutHoldsOneCopyAndIsBounded) {
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after the first byte.
  const std::string head = std::string("\x03\x00", 2);
  struct Case {
    const char* label;
    uint64_t size;  // of the whole entry
    bool handed;
  };
  const Case cases[] = {
      {"at the bound", kMaxHandOutLength, true},
      {"one byte above it", kMaxHandOutLength + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The two bytes of head count towards the entry, so size - 2 zeros make it exactly c.size
    // long.
    const std::string apk =
        ZipBuilder()
            .Add(test::DeflatedPrefixThenZerosEntry("AndroidManifest.xml", head, c.size - 2))
            .Build();
    // Created after the archive is built, so that the archive's own memory does not count as
    // growth.
    test::ResidentPeak peak;
    Handed h = FromBuffer(apk);
    // Read at once, before the checks and the second pass below can allocate anything.
    const uint64_t growth = peak.Growth();
    ASSERT_EQ(h.rc, c.handed ? 1 : 0);
    if (c.handed) {
      // This has to hold before the block is read, since the count below runs up to c.size + 4.
      ASSERT_EQ(static_cast<uint64_t>(h.length), c.size);
      EXPECT_EQ(std::memcmp(h.data, head.data(), 2), 0);
      // The range starts after head and takes in the four trailing zero bytes: (size - 2) + 4 =
      // size + 2 zeros. For a size of 10 that would be 8 + 4 = 12.
      EXPECT_EQ(std::count(h.data + 2, h.data + c.size + 4, 0), static_cast<long>(c.size + 2));
      if (peak.supported()) {
        // One copy grows the peak by about c.size; a second would bring it near twice that, well
        // above the limit of 1.25 times. The slack leaves room for small allocations and the
        // inflate state.
        EXPECT_LT(growth, c.size + c.size / 4);
      }
    }
    ApkFreeData(h.data);

    // A second run through the internal interface, because the export does not give access to the
    // archive and its count of inflated bytes. apk is declared earlier and so outlives the archive
    // opened on its memory.
    std::unique_ptr<ZipArchive, ZipArchiveCloser> archive(
        ZipOpenMemory(apk.data(), static_cast<int32_t>(apk.size())));
    ASSERT_NE(archive, nullptr);
    uint8_t value[20];
    uint8_t* data = nullptr;
    int32_t length = 0;
    // Succeeds in both cases: a manifest too large to hand out does not fail the calculation.
    EXPECT_TRUE(CalcMfSha1AndFingerprint(archive.get(), value, nullptr, &data, &length));
    // Equality shows that the entry was inflated once and not again for the hash. Zero in the
    // refused case shows that the recorded size alone led to the refusal.
    EXPECT_EQ(ZipInflatedBytes(archive.get()), c.handed ? c.size : 0);
    ApkFreeData(data);
  }
}

TEST(AndroidManifestTest, PathsGoThroughTheThreadsAnsiCodePage) {
#if defined(_WIN32)
  // Windows has one ANSI code page per process, which a test cannot switch; 1252 writes
  // "é" and no Chinese, as the ISO-8859-1 locale of the POSIX run does.
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
#else
  std::string error;
  ASSERT_TRUE(test::PrepareTestLocales(&error)) << error;
#endif
  test::TempDir dir;
  const std::string content = "binary xml";
  std::string apk = ZipBuilder().Add("AndroidManifest.xml", content).Build();
  std::u16string latin;    // "café.apk": ISO-8859-1 has the letter
  std::u16string chinese;  // a name ISO-8859-1 cannot write
  // Both files are written and their names converted before the thread's locale changes below.
  // They hold the same archive bytes, so a different result can come from the name alone.
  ASSERT_TRUE(platform::Utf8ToUtf16(dir.Write("caf\xc3\xa9.apk", apk), &latin));
  ASSERT_TRUE(platform::Utf8ToUtf16(dir.Write("\xe5\xba\x94\xe7\x94\xa8.apk", apk), &chinese));

#if !defined(_WIN32)
  // Must be in force before the exports are called, and stays so through the last call of the
  // test.
  test::ScopedThreadLocale locale("en_US.ISO-8859-1");
  ASSERT_TRUE(locale.ok());
#endif
  Handed in_code_page;
  in_code_page.rc = ApkGetApkAndroidManifestData(latin.c_str(), nullptr, 0, &in_code_page.data,
                                                 &in_code_page.length);
  EXPECT_EQ(in_code_page.rc, 1);
  EXPECT_EQ(in_code_page.bytes(), content);
  ApkFreeData(in_code_page.data);

  Handed outside;
  outside.rc =
      ApkGetApkAndroidManifestData(chinese.c_str(), nullptr, 0, &outside.data, &outside.length);
  // The name has no form in the code page, so the call fails and leaves both outputs empty.
  EXPECT_EQ(outside.rc, 0);
  EXPECT_EQ(outside.data, nullptr);
  EXPECT_EQ(outside.length, 0);

  // The MF SHA-1 export opens the UTF-16 path itself, whatever the code page.
  uint8_t sha1[20];
  uint8_t* block = nullptr;
  int32_t length = 0;
  // The same path that was just refused works here under the same locale, so the file itself is
  // readable.
  EXPECT_EQ(CloudQueryCalcFileMfSha1AndFingerprintW(chinese.c_str(), sha1, 20, &block, &length), 1);
  ApkFreeData(block);
}

// ---- the MF SHA-1 exports -------------------------------------------------------------------

TEST(ApkExportsTest, BufferAndPathExportsHandOutTheValueAndABlock) {
  test::Fixture fixture;
  for (const test::Fixture& f : test::LoadFixtures()) {
    if (f.file == "apksigner_two_signers_v1.apk") fixture = f;
  }
  // Also catches a fixture name missing from the list, which would leave fixture as
  // default-constructed. The sorting check below needs exactly two certificates.
  ASSERT_EQ(fixture.md5_hex.size(), 2u);
  std::string path = test::FixturePath(fixture.file);
  std::string apk = test::ReadFileBytes(path);
  std::u16string wide = Wide(path);

  for (int from_path = 0; from_path < 2; ++from_path) {
    SCOPED_TRACE(from_path ? "path" : "buffer");
    uint8_t sha1[32];
    // The fill value marks bytes the export has not written; the checks on sha1[20] and sha1[31]
    // rely on it.
    std::memset(sha1, 0xee, sizeof(sha1));
    uint8_t* block = nullptr;
    // A nonzero length on entry is accepted and overwritten here, unlike in
    // ApkGetApkAndroidManifestData.
    int32_t length = -1;
    int32_t rc =
        from_path ? CloudQueryCalcFileMfSha1AndFingerprintW(wide.c_str(), sha1, 32, &block, &length)
                  : CloudQueryCalcBufferMfSha1AndFingerprint(
                        apk.data(), static_cast<int32_t>(apk.size()), sha1, 32, &block, &length);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(HexLower(std::string(reinterpret_cast<char*>(sha1), 20)), fixture.mfsha1_hex);
    EXPECT_EQ(sha1[20], 0xee);  // only 20 bytes are written into a larger buffer
    EXPECT_EQ(sha1[31], 0xee);
    // Two signers with a 16-byte MD5 each give 32 bytes, which become 64 hex digits in fp.
    ASSERT_EQ(length, 32);
    std::string fp = HexLower(std::string(reinterpret_cast<char*>(block), 32));
    // Sorted: the smaller MD5 first (equal-length lowercase hex sorts like the bytes).
    EXPECT_EQ(fp, std::min(fixture.md5_hex[0], fixture.md5_hex[1]) +
                      std::max(fixture.md5_hex[0], fixture.md5_hex[1]));
    EXPECT_EQ(ApkFreeData(block), 1);
  }

  // A small size receives the value's first bytes only.
  uint8_t short_sha1[20];
  // With a size of 8, the first 8 bytes must equal the first 16 hex digits of the value, and the
  // other 12 must keep the fill.
  std::memset(short_sha1, 0xee, sizeof(short_sha1));
  uint8_t* block = nullptr;
  int32_t length = 0;
  ASSERT_EQ(CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), static_cast<int32_t>(apk.size()),
                                                     short_sha1, 8, &block, &length),
            1);
  EXPECT_EQ(HexLower(std::string(reinterpret_cast<char*>(short_sha1), 8)),
            fixture.mfsha1_hex.substr(0, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(short_sha1) + 8, 12), std::string(12, '\xee'));
  ApkFreeData(block);
}

TEST(ApkExportsTest, UnsignedApkGivesAnEmptyBlockAndFailuresTouchNothing) {
  std::string apk = test::ReadFileBytes(test::FixturePath("unsigned.apk"));
  uint8_t sha1[20];
  uint8_t* block = nullptr;
  int32_t length = -1;
  ASSERT_EQ(CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), static_cast<int32_t>(apk.size()),
                                                     sha1, 20, &block, &length),
            1);
  // No signer is still a success: the block is non-null with length 0, so callers have to test the
  // length and must free the block all the same.
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ApkFreeData(block), 1);

  const int32_t n = static_cast<int32_t>(apk.size());
  // An arbitrary non-null address that is compared and never dereferenced; a call that wrote to
  // the output would replace it.
  uint8_t* untouched = reinterpret_cast<uint8_t*>(0x1234);
  int32_t untouched_length = 77;
  uint8_t value[20] = {};
  struct Case {
    const char* label;
    int32_t rc;
  };
  std::string junk(3000, 'z');
  // The calls run while this array is initialised, so each rc is already a result. They share the
  // same outputs, which is why one check after the loop covers them all. The resource-number path
  // is a tiny integer posing as a pointer: it has to be refused by its value, since reading from
  // it would crash.
  const Case cases[] = {
      {"null buffer", CloudQueryCalcBufferMfSha1AndFingerprint(nullptr, n, value, 20, &untouched,
                                                               &untouched_length)},
      {"zero length", CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), 0, value, 20, &untouched,
                                                               &untouched_length)},
      {"null sha1", CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), n, nullptr, 20, &untouched,
                                                             &untouched_length)},
      {"zero sha1 size", CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), n, value, 0,
                                                                  &untouched, &untouched_length)},
      {"null block out", CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), n, value, 20, nullptr,
                                                                  &untouched_length)},
      {"null length out",
       CloudQueryCalcBufferMfSha1AndFingerprint(apk.data(), n, value, 20, &untouched, nullptr)},
      {"junk", CloudQueryCalcBufferMfSha1AndFingerprint(junk.data(), 3000, value, 20, &untouched,
                                                        &untouched_length)},
      {"null path",
       CloudQueryCalcFileMfSha1AndFingerprintW(nullptr, value, 20, &untouched, &untouched_length)},
      {"missing file", CloudQueryCalcFileMfSha1AndFingerprintW(u"/no/such.apk", value, 20,
                                                               &untouched, &untouched_length)},
      {"resource-number path",
       CloudQueryCalcFileMfSha1AndFingerprintW(reinterpret_cast<const char16_t*>(0x20), value, 20,
                                               &untouched, &untouched_length)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rc, 0);
  }
  EXPECT_EQ(untouched, reinterpret_cast<uint8_t*>(0x1234));
  EXPECT_EQ(untouched_length, 77);
  // value started as zeros, so this shows that no failed call wrote even part of a hash.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), 20), std::string(20, '\0'));
}

}  // namespace
}  // namespace nimbix
