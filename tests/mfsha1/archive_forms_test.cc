// Archives in the other forms the zip format allows, read by path and from memory: Zip64 ones
// (re-packed by Info-ZIP with Zip64 records forced, and every size and offset in Zip64 extra
// fields), archives without entries, the longest comment, and end records cut short.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apk_test_util.h"
#include "nimbix/nimbix.h"
#include "util/hex.h"

namespace nimbix {
namespace {

using test::FullZip64;
using test::WithComment;
using test::ZipBuilder;

// What an inspection gives: the pass's value and fingerprint, and the manifest handed out.
struct Outcome {
  bool ok = false;
  std::string sha1_hex;
  std::string fingerprint_hex;
  bool manifest_ok = false;
  std::string manifest;

  bool operator==(const Outcome& o) const {
    return ok == o.ok && sha1_hex == o.sha1_hex && fingerprint_hex == o.fingerprint_hex &&
           manifest_ok == o.manifest_ok && manifest == o.manifest;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{ok " << o.ok << ", " << o.sha1_hex << ", fp " << o.fingerprint_hex << ", manifest "
            << o.manifest_ok << " (" << o.manifest.size() << " bytes)}";
}

void TakeManifest(int32_t rc, uint8_t* data, int32_t length, Outcome* out) {
  out->manifest_ok = rc == 1;
  if (data != nullptr) {
    out->manifest.assign(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    ApkFreeData(data);
  }
}

void TakeValue(int32_t rc, const uint8_t* sha1, uint8_t* block, int32_t length, Outcome* out) {
  out->ok = rc == 1;
  if (!out->ok) return;
  out->sha1_hex = HexLower(std::string(reinterpret_cast<const char*>(sha1), 20));
  if (block != nullptr) {
    out->fingerprint_hex =
        HexLower(std::string(reinterpret_cast<char*>(block), static_cast<size_t>(length)));
    ApkFreeData(block);
  }
}

// Through the exports, from memory.
Outcome FromMemory(const std::string& bytes) {
  Outcome out;
  const auto size = static_cast<int32_t>(bytes.size());
  uint8_t sha1[20] = {};
  uint8_t* block = nullptr;
  int32_t length = 0;
  int32_t rc =
      CloudQueryCalcBufferMfSha1AndFingerprint(bytes.data(), size, sha1, 20, &block, &length);
  TakeValue(rc, sha1, block, length, &out);
  uint8_t* data = nullptr;
  length = 0;
  rc = ApkGetApkAndroidManifestData(nullptr, bytes.data(), size, &data, &length);
  TakeManifest(rc, data, length, &out);
  return out;
}

// Through the exports, by path.
Outcome FromPath(const std::string& path) {
  Outcome out;
  std::u16string wide(path.begin(), path.end());
  uint8_t sha1[20] = {};
  uint8_t* block = nullptr;
  int32_t length = 0;
  int32_t rc = CloudQueryCalcFileMfSha1AndFingerprintW(wide.c_str(), sha1, 20, &block, &length);
  TakeValue(rc, sha1, block, length, &out);
  uint8_t* data = nullptr;
  length = 0;
  rc = ApkGetApkAndroidManifestData(wide.c_str(), nullptr, 0, &data, &length);
  TakeManifest(rc, data, length, &out);
  return out;
}

// The fixture's own values: the model's value, apksigner's MD5 digests (sorted) and the
// manifest handed out from the fixture as it was signed.
Outcome Expected(const test::Fixture& f) {
  Outcome out;
  out.ok = true;
  out.sha1_hex = f.mfsha1_hex;
  std::vector<std::string> md5 = f.md5_hex;
  std::sort(md5.begin(), md5.end());
  for (const auto& m : md5) out.fingerprint_hex += m;
  Outcome handed = FromMemory(test::ReadFileBytes(test::FixturePath(f.file)));
  out.manifest_ok = handed.manifest_ok;
  out.manifest = handed.manifest;
  return out;
}

test::Fixture FixtureNamed(const std::string& name) {
  for (const test::Fixture& f : test::LoadFixtures()) {
    if (f.file == name) return f;
  }
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

struct Form {
  std::string label;
  std::string path;  // the archive in a file
  Outcome expected;
};

TEST(ArchiveFormsTest, Zip64FormsGiveThePlainArchivesValues) {
  test::TempDir dir;
  std::vector<Form> forms;
  // Re-packed by Info-ZIP: plainly, and with Zip64 records forced (zip -fz).
  for (const char* source : {"apksigner_rsa_v1.apk", "jarsigner_ec.apk"}) {
    const Outcome expected = Expected(FixtureNamed(source));
    for (const char* prefix : {"infozip_", "infozip_fz_"}) {
      const std::string name = std::string("repacked/") + prefix + source;
      forms.push_back({name, test::FixturePath(name), expected});
    }
  }
  // Every size and offset in Zip64 extra fields, ending with the Zip64 end records.
  for (const test::Fixture& f : test::LoadFixtures()) {
    std::string bytes = FullZip64(test::ReadFileBytes(test::FixturePath(f.file)));
    ASSERT_FALSE(bytes.empty()) << f.file;
    forms.push_back({"full zip64 " + f.file, dir.Write("z64-" + f.file, bytes), Expected(f)});
  }
  ASSERT_GE(forms.size(), 13u);
  for (const Form& form : forms) {
    SCOPED_TRACE(form.label);
    EXPECT_TRUE(form.expected.manifest_ok);
    EXPECT_EQ(FromPath(form.path), form.expected);
    EXPECT_EQ(FromMemory(test::ReadFileBytes(form.path)), form.expected);
  }

  // The same on several threads at once, by path and from memory.
  std::vector<std::string> bytes;
  for (const Form& form : forms) bytes.push_back(test::ReadFileBytes(form.path));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < forms.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t)) % forms.size();
          Outcome got = (t + round) % 2 == 0 ? FromPath(forms[k].path) : FromMemory(bytes[k]);
          if (!(got == forms[k].expected)) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A path is read through two windows of a few hundred KiB; an archive whose directory alone
// spans several of them, with local headers spread over megabytes, makes the reads jump
// between windows, refill them and cross their ends. Both sources must give the value of the
// definition, in the plain form and with every field patched from Zip64 extra fields.
TEST(ArchiveFormsTest, AnArchiveSpanningManyReadWindowsReadsAlikeByPathAndFromMemory) {
  test::TempDir dir;
  test::ApkSpec spec;
  std::vector<std::string> digests;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    const std::string index = std::to_string(i);
    std::string name = "res/" + std::string(90 + i % 37, 'd') + "/entry-" + index + ".bin";
    std::string data;
    for (int k = 0; k < 1 + i % 40; ++k) data += "payload " + index + " part " + std::to_string(k);
    const auto method =
        i % 3 == 0 ? test::ZipEntrySpec::Method::kStored : test::ZipEntrySpec::Method::kDeflated;
    digests.push_back(test::Base64(test::Sha1(data)));
    names.push_back(name);
    spec.files.push_back({name, data, method});
  }
  const std::vector<test::ZipEntrySpec> entries =
      test::SignedApkEntries(spec, {test::CachedSigner(test::KeyKind::kRsa)});
  for (size_t i = spec.files.size(); i < entries.size(); ++i) {
    digests.push_back(test::Sha1Hex(entries[i].data));
    std::string lowered = entries[i].name;
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    names.push_back(lowered);
  }
  Outcome expected;
  expected.ok = true;
  expected.sha1_hex = HexLower(test::ModelMfSha1(digests, names));
  expected.fingerprint_hex =
      HexLower(test::Md5(test::CertDer(test::CachedSigner(test::KeyKind::kRsa))));

  const std::string plain = ZipBuilder().AddAll(entries).Build();
  ASSERT_GT(plain.size(), 2u << 20);
  const struct {
    const char* label;
    std::string bytes;
  } forms[] = {{"plain", plain}, {"full zip64", FullZip64(plain)}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.label);
    ASSERT_FALSE(form.bytes.empty());
    EXPECT_EQ(FromMemory(form.bytes), expected);
    EXPECT_EQ(FromPath(dir.Write("windows.apk", form.bytes)), expected);
  }
}

TEST(ArchiveFormsTest, ArchivesWithoutEntriesGiveTheValueOfEmptyInput) {
  test::TempDir dir;
  const std::string empty = ZipBuilder().Build();
  ASSERT_EQ(empty.size(), 22u);  // the end record alone
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"end record alone", empty},
      {"end record with a comment", WithComment(empty, "nothing in here")},
      {"Zip64 end records alone", FullZip64(empty)},
      {"end record after other bytes", std::string(100, 'x') + empty},
  };
  Outcome expected;
  expected.ok = true;
  expected.sha1_hex = test::Sha1Hex("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.bytes.empty());
    // No AndroidManifest.xml to hand out, and no fingerprint.
    EXPECT_EQ(FromMemory(c.bytes), expected);
    EXPECT_EQ(FromPath(dir.Write("empty.zip", c.bytes)), expected);
  }
}

TEST(ArchiveFormsTest, DamagedEndRecordsAndUnreachableEntriesFail) {
  test::TempDir dir;
  const std::string apk = test::ReadFileBytes(test::FixturePath("apksigner_rsa_v1.apk"));
  const std::string fz =
      test::ReadFileBytes(test::FixturePath("repacked/infozip_fz_apksigner_rsa_v1.apk"));
  ASSERT_FALSE(fz.empty());
  const struct {
    const char* label;
    std::string bytes;
  } archives[] = {{"plain", apk}, {"Info-ZIP -fz", fz}, {"full zip64", FullZip64(apk)}};
  for (const auto& a : archives) {
    // Every cut into the last end record, from one byte to all but its signature.
    for (size_t cut = 1; cut <= 18; ++cut) {
      SCOPED_TRACE(std::string(a.label) + ", last " + std::to_string(cut) + " bytes missing");
      const std::string bytes = a.bytes.substr(0, a.bytes.size() - cut);
      EXPECT_FALSE(FromMemory(bytes).ok);
      EXPECT_FALSE(FromPath(dir.Write("cut.apk", bytes)).ok);
    }
  }
  // The directory lists an entry whose record cannot be read: damaged, not empty.
  std::string damaged = ZipBuilder().Add("a.txt", "hello").Build();
  size_t central = damaged.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  damaged[central + 3] = '\x09';
  EXPECT_FALSE(FromMemory(damaged).ok);
  EXPECT_FALSE(FromPath(dir.Write("damaged.apk", damaged)).ok);
}

TEST(ArchiveFormsTest, TheLongestCommentHidesNoEndRecord) {
  test::TempDir dir;
  const test::Fixture fixture = FixtureNamed("apksigner_ec_v1.apk");
  const std::string apk = test::ReadFileBytes(test::FixturePath(fixture.file));
  const Outcome expected = Expected(fixture);
  // A comment with things that look like end records: a signature alone, and one followed by
  // a record's worth of bytes that do not add up (a second disk).
  auto comment = [](size_t n) {
    std::string c(n, 'c');
    const std::string fake = std::string("PK\x05\x06\x01\x00", 6) + std::string(16, '\0');
    c.replace(10, 4, "PK\x05\x06");
    c.replace(n / 2, fake.size(), fake);
    c.replace(n - fake.size(), fake.size(), fake);
    return c;
  };
  std::string signatures;
  while (signatures.size() + 4 <= 0xFFFF) signatures += "PK\x05\x06";
  signatures.resize(0xFFFF, 'P');
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"65,513 bytes (the most minizip reaches)", WithComment(apk, comment(65513))},
      {"65,514 bytes", WithComment(apk, comment(65514))},
      {"65,535 bytes", WithComment(apk, comment(0xFFFF))},
      {"65,535 bytes of end-record signatures", WithComment(apk, signatures)},
      {"65,535 bytes after Zip64 end records", WithComment(FullZip64(apk), comment(0xFFFF))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(FromMemory(c.bytes), expected);
    EXPECT_EQ(FromPath(dir.Write("commented.apk", c.bytes)), expected);
  }
}

}  // namespace
}  // namespace nimbix
