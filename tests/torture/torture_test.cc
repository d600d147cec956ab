// Every allocation of an operation failed in turn: the operation runs again and again, the
// n-th allocation of its thread failing, until it completes without reaching the failure. At
// each n the export returns its failure result with its outputs untouched, or its full result
// (never part of it), no block it made stays live once its handles are released, no package
// file stays behind, and the next call without a failure works.
//
// NIMBIX_TORTURE_FULL=1 fails every allocation; by default the long paths take a stride so
// that the suite fits CI's time box.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "mfsha1/minizip/bio_zip.h"
#include "nimbix/nimbix.h"
#include "support/temp_dir.h"
#include "torture/alloc_interposer.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"
#include "vproto/key_store.h"

namespace nimbix::torture {
namespace {

using e2e::Array;
using e2e::Item;
using e2e::Session;
using e2e::U16;

uint64_t Stride(uint64_t ci_stride) {
  const char* full = std::getenv("NIMBIX_TORTURE_FULL");
  return full != nullptr && std::strcmp(full, "1") == 0 ? 1 : ci_stride;
}

// The exported function that holds a code address, "?" when none does.
std::string FunctionAt(const void* address) {
  Dl_info info;
  if (address != nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
    return info.dli_sname;
  }
  return "?";
}

// Leaks inside the system's libraries that no caller can prevent or repair: when the failed
// allocation was called from failed_in, one block made by made_by (null: the block made just
// before the failed one) may stay live.
struct KnownLeak {
  const char* failed_in;
  const char* made_by;
  const char* why;
};
const KnownLeak kKnownLeaks[] = {
    {"inflateInit2_", "unzOpenCurrentFile3",
     "minizip 1.1 frees its entry state but not its read buffer when inflateInit2 fails"},
    {"deflateInit2_", "zipOpenNewFileInZip4_64",
     "minizip 1.1 keeps the entry's central header when deflateInit2 fails, and only a "
     "successfully opened entry has it released"},
    {"_ZN6google8protobuf8internal20RepeatedPtrFieldBase14InternalExtendEi", nullptr,
     "protobuf's RepeatedPtrField::Add makes the element before it grows the array, and loses "
     "the element when growing fails"},
};

// Allocations that a system library uses without checking them, so that failing them crashes
// inside it; the torture moves each such failure on to the next allocation.
const char* const kUncheckedIn[] = {
    // minizip 1.1 writes into the central header of a new entry without checking that it
    // could be allocated.
    "zipOpenNewFileInZip4_64",
};

bool Spared(const void* caller) {
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_sname == nullptr) return false;
  return std::any_of(std::begin(kUncheckedIn), std::end(kUncheckedIn),
                     [&](const char* name) { return std::strcmp(name, info.dli_sname) == 0; });
}

const bool g_spared_set = (SetSpared(Spared), true);

// One attempt: the interposer's account, and the blocks it left live that no known leak
// explains (once the test has released its handles).
struct Outcome {
  Account account;
  size_t left = 0;
  std::string left_text;
};

Outcome Settle(uint64_t n, const Account& account) {
  Outcome outcome{account, 0, ""};
  // OpenSSL keeps the file and function names of the thread's last errors in a ring that it
  // reuses; errors raised now push out those the window left there.
  if (Live() != 0) {
    for (int i = 0; i < 2 * ERR_NUM_ERRORS; ++i) ERR_raise(ERR_LIB_USER, 1);
    ERR_clear_error();
  }
  EXPECT_FALSE(account.overflow);
  const std::string failed_in = FunctionAt(account.failed_caller);
  std::string left;
  size_t count = 0;
  for (const LiveBlock& block : LiveBlocks()) {
    const std::string maker = FunctionAt(block.caller);
    const bool known =
        std::any_of(std::begin(kKnownLeaks), std::end(kKnownLeaks), [&](const KnownLeak& leak) {
          return account.failed && failed_in == leak.failed_in &&
                 (leak.made_by != nullptr ? maker == leak.made_by : block.number + 1 == n);
        });
    if (known) continue;
    ++count;
    left += " #" + std::to_string(block.number) + " (" + maker + ")";
  }
  outcome.left = count;
  outcome.left_text = "allocation " + std::to_string(n) + " (called from " + failed_in +
                      ") failed: blocks left live:" + left +
                      " (NIMBIX_TORTURE_TRAP=" + std::to_string(n) + ":M stops at allocation M)";
  return outcome;
}

bool g_keep_tracked = false;

// Opens the window of an attempt.
void Open(uint64_t n) {
  Arm(n, g_keep_tracked);
}

// Made once per process, on the first entry that is streamed instead of loaded; a failed load
// streams, so a window would otherwise see it made and kept.
const bool g_zip_bio_made = BIO_s_zip() != nullptr;

// Runs attempt(n) for n = 1, 1 + stride, ... until an attempt completes without reaching its
// failing allocation; after every failed attempt one without a failure must succeed. attempt(0)
// runs first, once to set up what the process keeps for good (OpenSSL's algorithm tables, the
// thread's error queue), then as the reference.
template <typename Attempt>
void Torture(const std::string& name, uint64_t ci_stride, Attempt attempt) {
  attempt(0);
  const Outcome clean = attempt(0);
  ASSERT_FALSE(clean.account.failed);
  EXPECT_EQ(clean.left, 0u) << clean.left_text;
  ASSERT_FALSE(::testing::Test::HasFailure()) << name << ": the operation fails without a fault";
  const uint64_t stride = Stride(ci_stride);
  uint64_t reached = 0, attempts = 0;
  for (uint64_t n = 1;; n += stride) {
    const Outcome outcome = attempt(n);
    ASSERT_FALSE(::testing::Test::HasFailure()) << name << ": allocation " << n << " failed";
    if (outcome.left != 0) {
      // What a process-wide table keeps (OpenSSL's caches of fetched algorithms) replaces
      // what it kept before when the same attempt runs again; a leak adds to it.
      g_keep_tracked = true;
      const Outcome again = attempt(n);
      g_keep_tracked = false;
      EXPECT_LE(again.left, outcome.left) << name << ", run twice: " << again.left_text;
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
    if (!outcome.account.failed) break;
    reached = n;
    ++attempts;
    const Outcome next = attempt(0);
    EXPECT_EQ(next.left, 0u) << next.left_text;
    ASSERT_FALSE(::testing::Test::HasFailure())
        << name << ": the call after allocation " << n << " failed does not work";
  }
  std::printf("torture %s: %llu allocations, failed 1 to %llu (stride %llu, %llu attempts)\n",
              name.c_str(), static_cast<unsigned long long>(clean.account.allocations),
              static_cast<unsigned long long>(reached), static_cast<unsigned long long>(stride),
              static_cast<unsigned long long>(attempts));
  ::testing::Test::RecordProperty(name + "_reached", std::to_string(reached));
  EXPECT_GT(reached, 0u) << name << " allocates nothing";
}

std::string FixtureBytes(const std::string& name) {
  return test::ReadFileBytes(e2e::FixtureApk(name));
}

// Keeps the compiler from leaving out an allocation whose block nothing reads.
void Keep(void* block) {
  asm volatile("" : : "g"(block) : "memory");
}

TEST(TortureInterposer, SeesEveryEntryPoint) {
  EXPECT_TRUE(OpenSslHooked());
  Arm(0);
  void* a = std::malloc(10);
  void* b = std::realloc(a, 100);
  int* c = new int(1);
  char* d = new char[3];
  void* e = OPENSSL_malloc(5);
  for (void* p : {b, static_cast<void*>(c), static_cast<void*>(d), e}) Keep(p);
  Account open = Disarm();
  EXPECT_EQ(open.allocations, 5u);
  EXPECT_EQ(open.live, 4u);
  std::free(b);
  delete c;
  delete[] d;
  OPENSSL_free(e);
  EXPECT_EQ(Live(), 0u);

  Arm(2);
  void* first = std::malloc(1);
  void* second = std::malloc(1);
  void* third = std::malloc(1);
  for (void* p : {first, second, third}) Keep(p);
  Account failing = Disarm();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_TRUE(failing.failed);
  std::free(first);
  std::free(third);
  EXPECT_EQ(Live(), 0u);
}

// The APK pass and the manifest extraction, by path and by memory.
struct ApkCase {
  const char* apk;
};
const ApkCase kApks[] = {
    {"apksigner_rsa_v1v2.apk"}, {"apksigner_two_signers_v1.apk"}, {"jarsigner_dsa.apk"}};

class TortureApk : public ::testing::TestWithParam<ApkCase> {
 protected:
  // One pass; the reference (n = 0) also records the results the others must match.
  Outcome Pass(uint64_t n, bool by_memory) {
    const std::string path = e2e::FixtureApk(GetParam().apk);
    const std::u16string path16 = U16(path);
    const std::string bytes = FixtureBytes(GetParam().apk);
    uint8_t sha1[20];
    std::memset(sha1, 0xA5, sizeof sha1);
    uint8_t* fingerprint = nullptr;
    int32_t length = -7;
    Open(n);
    const int32_t r = by_memory ? CloudQueryCalcBufferMfSha1AndFingerprint(
                                      bytes.data(), static_cast<int32_t>(bytes.size()), sha1,
                                      sizeof sha1, &fingerprint, &length)
                                : CloudQueryCalcFileMfSha1AndFingerprintW(
                                      reinterpret_cast<const NimbixChar16*>(path16.c_str()), sha1,
                                      sizeof sha1, &fingerprint, &length);
    const Account account = Disarm();
    if (n == 0) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(HexLower(std::string(reinterpret_cast<char*>(sha1), 20)),
                e2e::FixtureMfSha1(GetParam().apk));
      if (r == 1) fingerprint_.assign(fingerprint, fingerprint + length);
    }
    if (r == 1) {
      EXPECT_EQ(HexLower(std::string(reinterpret_cast<char*>(sha1), 20)),
                e2e::FixtureMfSha1(GetParam().apk))
          << "allocation " << n;
      EXPECT_EQ(std::vector<uint8_t>(fingerprint, fingerprint + length), fingerprint_)
          << "allocation " << n;
      EXPECT_EQ(ApkFreeData(fingerprint), 1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(fingerprint, nullptr);
      EXPECT_EQ(length, -7);
      for (uint8_t b : sha1) EXPECT_EQ(b, 0xA5) << "allocation " << n;
    }
    return Settle(n, account);
  }

  Outcome Manifest(uint64_t n, bool by_memory) {
    const std::u16string path16 = U16(e2e::FixtureApk(GetParam().apk));
    const std::string bytes = FixtureBytes(GetParam().apk);
    uint8_t* data = nullptr;
    int32_t length = 0;
    Open(n);
    const int32_t r =
        by_memory
            ? ApkGetApkAndroidManifestData(nullptr, bytes.data(),
                                           static_cast<int32_t>(bytes.size()), &data, &length)
            : ApkGetApkAndroidManifestData(reinterpret_cast<const NimbixChar16*>(path16.c_str()),
                                           nullptr, 0, &data, &length);
    const Account account = Disarm();
    if (n == 0) {
      EXPECT_EQ(r, 1);
      if (r == 1) manifest_.assign(data, data + length);
      EXPECT_FALSE(manifest_.empty());
    }
    if (r == 1) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + length), manifest_) << "allocation " << n;
      EXPECT_EQ(ApkFreeData(data), 1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0);
    }
    return Settle(n, account);
  }

  static std::string Name(const char* operation) {
    return std::string(operation) + " " + GetParam().apk;
  }

  std::vector<uint8_t> fingerprint_, manifest_;
};

TEST_P(TortureApk, PassByPath) {
  Torture(Name("apk-pass-path"), 1, [this](uint64_t n) { return Pass(n, false); });
}
TEST_P(TortureApk, PassByMemory) {
  Torture(Name("apk-pass-memory"), 1, [this](uint64_t n) { return Pass(n, true); });
}
TEST_P(TortureApk, ManifestByPath) {
  Torture(Name("manifest-path"), 1, [this](uint64_t n) { return Manifest(n, false); });
}
TEST_P(TortureApk, ManifestByMemory) {
  Torture(Name("manifest-memory"), 1, [this](uint64_t n) { return Manifest(n, true); });
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TortureApk, ::testing::ValuesIn(kApks),
                         [](const ::testing::TestParamInfo<ApkCase>& info) {
                           std::string name = info.param.apk;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Queries and uploads against nimbix-cloud.
class TortureService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(e2e::LoadNetworkLibrary());
    cloud_ = new test::CloudFixture();
    test::CloudFixtureOptions options;
    options.extra_args = {"--chunk-size", "20000"};
    ASSERT_TRUE(cloud_->Start(options)) << cloud_->error();
    ASSERT_TRUE(e2e::AddSampleVerdicts(cloud_));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  // Three items: an APK with a verdict, an APK with a verdict and a Telo part whose verdict
  // wins, and a Telo item the service knows nothing of.
  Outcome Query(uint64_t n, bool fresh_key) {
    if (fresh_key) {
      e2e::ForgetClientKey();
    } else {
      SessionKey key;
      bool fresh = true;
      EXPECT_EQ(GetKey(0, &key, &fresh), 1);
      if (fresh) {
        Session warm = e2e::NewSession(cloud_->QueryUrl());
        Item item = e2e::TeloItem("/warm-up", 1);
        Array array = e2e::ArrayOf({&item});
        EXPECT_EQ(CloudQueryNetQuery(warm.get(), array.get(), 5000), 1);
      }
    }
    Session session = e2e::NewSession(cloud_->QueryUrl());
    Item a = e2e::ApkItem(e2e::FixtureApk("apksigner_rsa_v1.apk"));
    Item b = e2e::ApkItem(e2e::FixtureApk("jarsigner_ec.apk"), e2e::kSampleTelo10);
    Item c = e2e::TeloItem("/data/unknown.bin", 1234);
    Array array = e2e::ArrayOf({&a, &b, &c});
    std::vector<e2e::Verdict> before;
    for (int i = 0; i < 3; ++i) before.push_back(e2e::VerdictAt(array.get(), i));
    Open(n);
    const int32_t r = CloudQueryNetQuery(session.get(), array.get(), 5000);
    const Account account = Disarm();
    std::vector<e2e::Verdict> after;
    for (int i = 0; i < 3; ++i) after.push_back(e2e::VerdictAt(array.get(), i));
    if (n == 0) {
      EXPECT_EQ(r, 3);
      EXPECT_EQ(after[0].level, 30);
      EXPECT_EQ(after[1].level, 10);
      verdicts_ = after;
    }
    // The full verdicts or none at all.
    const std::vector<e2e::Verdict>& want = r == 3 ? verdicts_ : before;
    EXPECT_TRUE(r == 3 || r == -1) << "allocation " << n << ": " << r;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Text(after[i]), Text(want[i]))
          << "allocation " << n << ", item " << i << ", result " << r;
    }
    array.reset();
    a.reset();
    b.reset();
    c.reset();
    session.reset();
    return Settle(n, account);
  }

  static std::string Text(const e2e::Verdict& v) {
    return std::to_string(v.level) + "/" + std::to_string(v.sub_level) + "/" + v.trojan_name + "/" +
           v.soft_class + "/" + v.desc + "/" + v.ext_info + "/" + std::to_string(v.telo_level);
  }

  // A file of three chunks, two of them large enough to travel as package files.
  Outcome Upload(uint64_t n) {
    const std::string data = test::PatternBytes(50000, ++seed_);
    const std::string path = dir_.Write("upload.bin", data);
    const std::string packages = dir_.File("packages");
    ::mkdir(packages.c_str(), 0700);
    NimbixUploadHandle upload = SoUploadCreate();
    EXPECT_NE(upload, nullptr);
    const std::u16string token = U16(cloud_->TokenUrl()), mode = u"5", folder = U16(packages),
                         file = U16(path);
    auto text = [](const std::u16string& s) {
      return reinterpret_cast<const NimbixChar16*>(s.c_str());
    };
    EXPECT_EQ(SoUploadSetTokenServer(upload, text(token)), 1);
    EXPECT_EQ(SoUploadSetOption(upload, NIMBIX_UPLOAD_OPTION_MODE, text(mode)), 1);
    EXPECT_EQ(SoUploadSetOption(upload, NIMBIX_UPLOAD_OPTION_PACKAGE_DIR, text(folder)), 1);
    EXPECT_EQ(SoUploadSetPath(upload, text(file)), 1);
    int32_t result = 99, token_result = 99, wanted = 99, upload_result = 99, code = 99;
    Open(n);
    const int32_t r =
        SoUploadDoUpload(upload, &result, &token_result, &wanted, &upload_result, &code);
    const Account account = Disarm();
    const std::string stored =
        test::ReadFileBytes(cloud_->UploadsPath() + "/" + HexLower(test::Sha1Of(data)));
    if (r == 0) {
      // The export's own failure: nothing is written.
      EXPECT_NE(n, 0u);
      EXPECT_EQ(result, 99) << "allocation " << n;
      EXPECT_EQ(token_result, 99) << "allocation " << n;
      EXPECT_EQ(code, 99) << "allocation " << n;
    } else if (result == NIMBIX_UPLOAD_OK) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(wanted, 1) << "allocation " << n;
      EXPECT_EQ(upload_result, 0) << "allocation " << n;
      EXPECT_TRUE(stored == data) << "allocation " << n << ": reported done, not stored whole";
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_NE(n, 0u) << result;
      static const int32_t kFailures[] = {NIMBIX_UPLOAD_FAILED,       NIMBIX_UPLOAD_NO_SOURCE,
                                          NIMBIX_UPLOAD_POST_FAILED,  NIMBIX_UPLOAD_DIGEST_FAILED,
                                          NIMBIX_UPLOAD_BUILD_FAILED, NIMBIX_UPLOAD_PACKAGE_FAILED};
      EXPECT_NE(std::find(std::begin(kFailures), std::end(kFailures), result), std::end(kFailures))
          << "allocation " << n << ": " << result;
    }
    EXPECT_TRUE(test::FilesBelow(packages).empty()) << "allocation " << n;
    SoUploadDestroy(upload);
    return Settle(n, account);
  }

  static test::CloudFixture* cloud_;
  test::TempDir dir_;
  std::vector<e2e::Verdict> verdicts_;
  uint32_t seed_ = 0;
};

test::CloudFixture* TortureService::cloud_ = nullptr;

TEST_F(TortureService, QueryWithFreshKey) {
  Torture("query-fresh-key", 7, [this](uint64_t n) { return Query(n, true); });
}
TEST_F(TortureService, QueryWithConfirmedKey) {
  Torture("query-confirmed-key", 7, [this](uint64_t n) { return Query(n, false); });
}
TEST_F(TortureService, UploadOfThreeChunks) {
  Torture("upload-three-chunks", 11, [this](uint64_t n) { return Upload(n); });
}

}  // namespace
}  // namespace nimbix::torture
