// Request assembly: ids, digest steps chosen by file type, caching in the item, Telo fill.
#include "query/request_assembly.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "util/hex.h"

namespace nimbix {
namespace {

using mobile::info::CloudQueryRequestBody;

const std::string kFixtures = NIMBIX_APK_FIXTURES;
const std::string kSignedApk = kFixtures + "/apksigner_rsa_v1.apk";
// The digests expected from the signed fixture, in the lower-case hex that HexLower gives: 40
// digits for 20 bytes, 32 digits for 16 bytes. The unsigned fixture below has no fingerprint, so
// it has only the first kind.
const std::string kSignedMfSha1 = "47d8db60dada63bce972dc3e21f05d224de7542d";
const std::string kSignedFingerprint = "787660e29d1105ad05356ae8293636d1";
const std::string kUnsignedApk = kFixtures + "/unsigned.apk";
const std::string kUnsignedMfSha1 = "fb4c58b028460698045050e59954960d8ec9f63b";

// SHA-1 of "abc".
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

// A null file_type leaves the field unset, which is a different input from setting it to an empty
// string; the digest step test covers both. The APK part has to be created before its fields can
// be set.
CQueryItem ApkItem(const std::string& path, const char* file_type) {
  CQueryItem item;
  item.set_file_path(path);
  item.EnsureApkInfo();
  if (file_type != nullptr) item.apk_info()->set_file_type(file_type);
  return item;
}

// The array is not const because building the body also changes the items: the new ids and the
// computed digests are written back into them.
CloudQueryRequestBody Build(CQueryItemArray& array) {
  CloudQueryRequestBody body;
  BuildQueryBody(array, &body);
  return body;
}

TEST(RequestAssemblyTest, PartsGetFreshConsecutiveIdsWrittenIntoTheItems) {
  CQueryItemArray array;
  CQueryItem both = ApkItem("", "zip");
  both.EnsureTeloInfo();
  CQueryItem none;  // no parts: adds nothing
  ASSERT_TRUE(array.Append(both));
  ASSERT_TRUE(array.Append(none));
  ASSERT_TRUE(array.Append(both));

  CloudQueryRequestBody body = Build(array);
  ASSERT_EQ(body.app_infos_size(), 2);
  ASSERT_EQ(body.vesk_infos_size(), 2);
  // Ids follow the array order, with an item's APK part before its Telo part. If the first part
  // gets n, the Telo part gets n + 1 and the third item's APK part n + 2; the item without parts
  // uses up no id.
  EXPECT_EQ(body.vesk_infos(0).id(), body.app_infos(0).id() + 1);
  EXPECT_EQ(body.app_infos(1).id(), body.vesk_infos(0).id() + 1);
  EXPECT_EQ(array.At(0)->apk_info()->id(), body.app_infos(0).id());
  EXPECT_EQ(array.At(0)->telo_info()->id(), body.vesk_infos(0).id());
  // A position in the body is not a position in the array: the empty item is skipped, so array
  // item 2 is app_infos(1). The id is what links a part to its item.
  EXPECT_EQ(array.At(2)->apk_info()->id(), body.app_infos(1).id());

  // A second query gives new ids; the host's own item was never touched.
  CloudQueryRequestBody again = Build(array);
  // Ids must not repeat between queries, because the records of a reply are matched to items by id
  // alone.
  EXPECT_GT(again.app_infos(0).id(), body.vesk_infos(1).id());
  EXPECT_FALSE(both.apk_info()->has_id());
}

TEST(RequestAssemblyTest, FileTypeChoosesTheDigestStep) {
  struct Case {
    const char* file_type;  // null: none set
    bool aux_int5;
    bool expect_mf_sha1;
    bool expect_file_sha1;
  };
  // The type is compared as a whole and without regard to case: "aPk" takes the APK step, "apks"
  // takes none. With an empty or unset type, aux_int5 decides: {"", true} gives an mf_sha1 and
  // {"", false} gives no digest at all. "elf" gives a file SHA-1 instead.
  const Case cases[] = {
      {"apk", false, true, false},  {"APK", false, true, false},   {"aPk", false, true, false},
      {"zip", false, false, false}, {"apks", false, false, false}, {nullptr, false, false, false},
      {"", false, false, false},    {"", true, true, false},       {nullptr, true, true, false},
      {"elf", false, false, true},  {"ELF", false, false, true},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so the unset type gets a label of its
    // own.
    SCOPED_TRACE(std::string(c.file_type ? c.file_type : "(none)") + (c.aux_int5 ? " aux5" : ""));
    CQueryItemArray array;
    // Each case reads the same signed APK, even the "elf" ones, so a difference in the result can
    // only come from the type and aux_int5.
    CQueryItem item = ApkItem(kSignedApk, c.file_type);
    if (c.aux_int5) item.apk_info()->set_aux_int5(1);
    ASSERT_TRUE(array.Append(item));
    CloudQueryRequestBody body = Build(array);
    ASSERT_EQ(body.app_infos_size(), 1);
    const auto& part = body.app_infos(0);
    EXPECT_EQ(part.file_path(), kSignedApk);
    EXPECT_EQ(part.has_mf_sha1(), c.expect_mf_sha1);
    if (c.expect_mf_sha1) {
      EXPECT_EQ(HexLower(part.mf_sha1()), kSignedMfSha1);
      EXPECT_EQ(HexLower(part.cert_fingerprint()), kSignedFingerprint);
    }
    EXPECT_EQ(part.has_file_sha1(), c.expect_file_sha1);
  }
}

TEST(RequestAssemblyTest, ApkDigestsAreCachedSoASecondQueryReadsNoFile) {
  test::TempDir dir;
  const std::string bytes = test::ReadFileBytes(kSignedApk);
  ASSERT_FALSE(bytes.empty()) << kSignedApk;
  const std::string copy = dir.Write("copy.apk", bytes);

  CQueryItemArray array;
  ASSERT_TRUE(array.Append(ApkItem(copy, "apk")));
  CloudQueryRequestBody first = Build(array);
  ASSERT_EQ(HexLower(first.app_infos(0).mf_sha1()), kSignedMfSha1);
  // The digests must be in the array's item as well as in the body, since the item is where the
  // second query finds them.
  EXPECT_EQ(HexLower(array.At(0)->apk_info()->mf_sha1()), kSignedMfSha1);
  EXPECT_EQ(HexLower(array.At(0)->apk_info()->cert_fingerprint()), kSignedFingerprint);

  // With the file gone, the second query can get the digests only from the item. If the removal
  // failed, reading the file again would give the same values and the test would prove nothing.
  ASSERT_EQ(std::remove(copy.c_str()), 0);
  CloudQueryRequestBody second = Build(array);
  EXPECT_EQ(HexLower(second.app_infos(0).mf_sha1()), kSignedMfSha1);
  EXPECT_EQ(HexLower(second.app_infos(0).cert_fingerprint()), kSignedFingerprint);
}

TEST(RequestAssemblyTest, UnsignedApkIsReadAgainAndAFailedDigestStillSendsThePart) {
  CQueryItemArray array;
  ASSERT_TRUE(array.Append(ApkItem(kUnsignedApk, "apk")));
  // A file that cannot be read does not fail the query or drop the part: it still goes out with
  // its file type, only without an mf_sha1.
  ASSERT_TRUE(array.Append(ApkItem(kFixtures + "/no-such.apk", "apk")));
  CloudQueryRequestBody body = Build(array);
  ASSERT_EQ(body.app_infos_size(), 2);
  EXPECT_EQ(HexLower(body.app_infos(0).mf_sha1()), kUnsignedMfSha1);
  // Without a signature the fingerprint stays unset, not set to an empty value, both in the body
  // and in the item.
  EXPECT_FALSE(body.app_infos(0).has_cert_fingerprint());
  EXPECT_FALSE(array.At(0)->apk_info()->has_cert_fingerprint());
  EXPECT_FALSE(body.app_infos(1).has_mf_sha1());
  EXPECT_EQ(body.app_infos(1).file_type(), "apk");
}

TEST(RequestAssemblyTest, CustomDigestsAreUsedAsLent) {
  const uint8_t sha1[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const uint8_t fingerprint[16] = {0xAA, 0xBB};
  CQueryItemArray array;
  // The path names no file, so the digests in the body can only be the lent ones.
  CQueryItem item = ApkItem(kFixtures + "/no-such.apk", "apk");
  item.set_custom_digests(sha1, fingerprint, sizeof fingerprint);
  ASSERT_TRUE(array.Append(item));
  CloudQueryRequestBody body = Build(array);
  // The length is passed explicitly because digests are raw bytes: the fingerprint here is 0xAA,
  // 0xBB and fourteen zeros, and a string built without a length would end at the first zero.
  EXPECT_EQ(body.app_infos(0).mf_sha1(), std::string(reinterpret_cast<const char*>(sha1), 20));
  EXPECT_EQ(body.app_infos(0).cert_fingerprint(),
            std::string(reinterpret_cast<const char*>(fingerprint), 16));
}

TEST(RequestAssemblyTest, MemoryItemWithCustomSha1OnlyServesTheElfStep) {
  const std::string bytes = test::ReadFileBytes(kSignedApk);
  ASSERT_FALSE(bytes.empty()) << kSignedApk;
  // The remaining 17 bytes are zero, so this value cannot be mistaken for the real SHA-1 of the
  // APK's bytes.
  const uint8_t custom[20] = {9, 9, 9};

  CQueryItemArray array;
  for (const char* type : {"apk", "elf"}) {
    CQueryItem item = ApkItem("", type);
    // The bytes and the custom SHA-1 are declared outside the loop, so the pointers given to the
    // items still hold when Build runs. With an empty path, memory is the only source of content.
    item.set_memory_source(1, bytes.data(), static_cast<int32_t>(bytes.size()));
    item.set_custom_sha1(custom);
    ASSERT_TRUE(array.Append(item));
  }
  CloudQueryRequestBody body = Build(array);
  // The APK step ignores a SHA-1 lent without a fingerprint and reads the memory.
  EXPECT_EQ(HexLower(body.app_infos(0).mf_sha1()), kSignedMfSha1);
  EXPECT_EQ(HexLower(body.app_infos(0).cert_fingerprint()), kSignedFingerprint);
  // The ELF step takes the lent SHA-1 as the file SHA-1.
  EXPECT_EQ(body.app_infos(1).file_sha1(), std::string(reinterpret_cast<const char*>(custom), 20));
  // A lent SHA-1 is stored in the item just like a computed one.
  EXPECT_EQ(array.At(1)->apk_info()->file_sha1(), body.app_infos(1).file_sha1());
}

TEST(RequestAssemblyTest, ElfStepHashesTheFileAndSendsA32BitSize) {
  test::TempDir dir;
  const std::string small = dir.Write("small.so", "abc");
  const std::string huge = dir.File("huge.so");
  std::FILE* f = std::fopen(huge.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 3,000,000,000 bytes: negative as a signed 32-bit number (sparse, so nothing is written).
#if defined(_WIN32)  // long has 32 bits there
  ASSERT_EQ(_fseeki64(f, 3000000000LL - 1, SEEK_SET), 0);
#else
  ASSERT_EQ(std::fseek(f, 3000000000L - 1, SEEK_SET), 0);
#endif
  // The seek alone does not change the file's size. One byte written at offset 2,999,999,999 makes
  // it exactly 3,000,000,000 bytes long.
  std::fputc(0, f);
  std::fclose(f);

  CQueryItemArray array;
  ASSERT_TRUE(array.Append(ApkItem(small, "elf")));
  CQueryItem huge_item = ApkItem(huge, "elf");
  static const char kAbc[] = "abc";
  huge_item.set_memory_source(1, kAbc, 3);  // the SHA-1 comes from memory, the size from disk
  ASSERT_TRUE(array.Append(huge_item));
  CloudQueryRequestBody body = Build(array);

  EXPECT_EQ(HexLower(body.app_infos(0).file_sha1()), kAbcSha1);
  EXPECT_EQ(body.app_infos(0).file_size(), 3);
  // Unlike the digests, the size is put into the body only and not kept in the item.
  EXPECT_FALSE(array.At(0)->apk_info()->has_file_size());
  EXPECT_EQ(HexLower(body.app_infos(1).file_sha1()), kAbcSha1);
  // The largest signed 32-bit value is 2,147,483,647, so 3,000,000,000 wraps to -1,294,967,296. No
  // size is sent then, while the SHA-1 is sent as usual.
  EXPECT_FALSE(body.app_infos(1).has_file_size());
}

TEST(RequestAssemblyTest, ANewSourceIsReadAfreshInsteadOfSendingTheOldFilesDigests) {
  const std::string signed_bytes = test::ReadFileBytes(kSignedApk);
  const std::string unsigned_bytes = test::ReadFileBytes(kUnsignedApk);
  ASSERT_FALSE(signed_bytes.empty()) << kSignedApk;
  ASSERT_FALSE(unsigned_bytes.empty()) << kUnsignedApk;
  static const char kAbc[] = "abc";
  // The returned function keeps a pointer and a size, not the bytes, so the two strings above have
  // to outlive the cases.
  const auto memory = [](const std::string& bytes) {
    return [data = bytes.data(), size = static_cast<int32_t>(bytes.size())](CQueryItem& item) {
      item.set_memory_source(1, data, size);
    };
  };
  struct Case {
    const char* name;
    const char* file_type;
    // The first function sets the source before the item is appended; the next one changes the
    // item inside the array, after a query has already stored digests in it.
    std::function<void(CQueryItem&)> first, next;
    std::string mf_sha1_first, mf_sha1_next;      // hex; empty: not sent
    std::string file_sha1_first, file_sha1_next;  // likewise
  };
  const Case cases[] = {
      {"apk by path", "apk", [](CQueryItem& i) { i.set_file_path(kSignedApk); },
       [](CQueryItem& i) { i.set_file_path(kUnsignedApk); }, kSignedMfSha1, kUnsignedMfSha1, "",
       ""},
      {"apk in memory", "apk", memory(signed_bytes), memory(unsigned_bytes), kSignedMfSha1,
       kUnsignedMfSha1, "", ""},
      // The new file cannot be read: nothing of the old one may stand in for it.
      {"elf, then a missing file", "elf", [](CQueryItem& i) { i.set_memory_source(1, kAbc, 3); },
       [](CQueryItem& i) {
         // Memory is preferred to the path for the SHA-1, so it has to be taken away first;
         // otherwise "abc" would be hashed again and the unreadable path never tried.
         i.set_memory_source(0, nullptr, 0);
         i.set_file_path(kFixtures + "/no-such.so");
       },
       "", "", kAbcSha1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQueryItemArray array;
    CQueryItem item = ApkItem("", c.file_type);
    item.EnsureTeloInfo();
    c.first(item);
    ASSERT_TRUE(array.Append(item));
    CloudQueryRequestBody first = Build(array);
    EXPECT_EQ(HexLower(first.app_infos(0).mf_sha1()), c.mf_sha1_first);
    EXPECT_EQ(HexLower(first.app_infos(0).file_sha1()), c.file_sha1_first);
    // The service reported the file's SHA-1, which later queries of this file carry.
    *array.At(0)->mutable_file_sha1() = std::string(20, '\x5A');

    // In the first case the item now holds the signed APK's digests. Setting the unsigned path
    // must drop them, so that the next query sends kUnsignedMfSha1 instead of the stored value.
    c.next(*array.At(0));
    CloudQueryRequestBody next = Build(array);
    EXPECT_EQ(HexLower(next.app_infos(0).mf_sha1()), c.mf_sha1_next);
    EXPECT_EQ(HexLower(next.app_infos(0).file_sha1()), c.file_sha1_next);
    // The SHA-1 reported by the service belongs to the old file too, so changing the source must
    // also remove it from the Telo part.
    EXPECT_FALSE(next.vesk_infos(0).has_file_sha1());
  }
}

TEST(RequestAssemblyTest, TeloPartDefaultsPathSizeAndReportedSha1) {
  CQueryItemArray array;
  CQueryItem empty_path;
  empty_path.EnsureTeloInfo();
  empty_path.set_file_size(1, 2);
  ASSERT_TRUE(array.Append(empty_path));

  CQueryItem reported;
  reported.set_file_path("/data/app.bin");
  reported.EnsureTeloInfo();
  *reported.mutable_file_sha1() = std::string(20, '\x5A');
  ASSERT_TRUE(array.Append(reported));

  // A copy that differs from the item above only in the length of its SHA-1: 16 bytes instead of
  // 20, which is not sent.
  CQueryItem short_sha1 = reported;
  *short_sha1.mutable_file_sha1() = std::string(16, '\x5A');
  ASSERT_TRUE(array.Append(short_sha1));

  CloudQueryRequestBody body = Build(array);
  ASSERT_EQ(body.vesk_infos_size(), 3);
  // The path field is set even when the item's path is empty, so the reader of the body sees an
  // empty path and not an absent one.
  EXPECT_TRUE(body.vesk_infos(0).has_file_path());
  EXPECT_EQ(body.vesk_infos(0).file_path(), "");
  // The two arguments are the high and low 32 bits: 1 and 2 give 4294967296 + 2 = 4294967298.
  EXPECT_EQ(body.vesk_infos(0).file_size(), (int64_t{1} << 32) + 2);
  EXPECT_FALSE(body.vesk_infos(0).has_file_sha1());
  EXPECT_EQ(body.vesk_infos(1).file_path(), "/data/app.bin");
  EXPECT_EQ(body.vesk_infos(1).file_sha1(), std::string(20, '\x5A'));
  EXPECT_FALSE(body.vesk_infos(2).has_file_sha1());
}

TEST(RequestAssemblyTest, FieldsSetByTheHostWin) {
  CQueryItemArray array;
  // With no file type and no aux_int5 no digest step runs, so these paths need not exist.
  CQueryItem item = ApkItem("/default/path", nullptr);
  item.apk_info()->set_file_path("/own/path");
  item.EnsureTeloInfo()->set_file_size(7);
  ASSERT_TRUE(array.Append(item));
  CloudQueryRequestBody body = Build(array);
  EXPECT_EQ(body.app_infos(0).file_path(), "/own/path");
  EXPECT_EQ(body.vesk_infos(0).file_size(), 7);
  // The host set only the size in the Telo part, so its path still comes from the item. The
  // defaults are applied field by field.
  EXPECT_EQ(body.vesk_infos(0).file_path(), "/default/path");
}

TEST(RequestAssemblyTest, RequestCarriesTheHeaderAndTheBody) {
  RequestHeaderSettings settings;
  InitHeaderSettings(&settings);
  ASSERT_TRUE(SetHeaderOption(&settings, 10, "de_DE"));
  CQueryItemArray empty;
  mobile::info::Request request;
  ASSERT_TRUE(BuildQueryRequest(&settings, empty, &request));
  EXPECT_EQ(request.header().version(), 11);
  EXPECT_EQ(request.header().language(), "de_DE");
  // An array without items still gives a body, which is present but has no parts.
  EXPECT_TRUE(request.has_cloud_query_body());
  EXPECT_EQ(request.cloud_query_body().app_infos_size(), 0);
  EXPECT_FALSE(request.has_token_body());
}

}  // namespace
}  // namespace nimbix
