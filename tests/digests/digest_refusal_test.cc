// Digests that OpenSSL refuses fail their callers instead of handing out zeros.
//
// OpenSSL reads its configuration once per process, so the cases of the suite
// UnderConfiguration run twice: in this process, where every digest works, and in child
// processes of this executable started with OPENSSL_CONF naming a configuration that activates
// only a provider refusing some digests (refusing_provider.cc). Each case reads which digests
// its process refuses and expects success or failure accordingly, so the same calls that fail
// in a child are seen to succeed here.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mfsha1/file_digest.h"
#include "mfsha1/mf_sha1.h"
#include "nimbix/nimbix.h"
#include "query/cloud_query.h"
#include "query/request_assembly.h"
#include "support/temp_dir.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"
#include "vproto/http_client.h"
#include "vproto/key_store.h"

namespace nimbix::test {
namespace {

// Blank-separated digest names the child's configuration refuses; unset in this process.
const char kRefusedVariable[] = "NIMBIX_TEST_REFUSED_DIGESTS";

const std::string kFixtures = NIMBIX_APK_FIXTURES;
const std::string kSignedApk = kFixtures + "/apksigner_rsa_v1.apk";
const std::string kSignedMfSha1 = "47d8db60dada63bce972dc3e21f05d224de7542d";
const std::string kSignedFingerprint = "787660e29d1105ad05356ae8293636d1";
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";

bool Refused(const std::string& digest) {
  const char* names = std::getenv(kRefusedVariable);
  std::stringstream in(names != nullptr ? names : "");
  for (std::string name; in >> name;) {
    if (name == digest) return true;
  }
  return false;
}

// The configuration in force is the one the case expects: the refused digests cannot be
// fetched, everything else the library needs can.
TEST(UnderConfiguration, OnlyTheNamedDigestsAreRefused) {
  for (const char* name : {"SHA1", "MD5"}) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_EQ(md == nullptr, Refused(name)) << name;
    EVP_MD_free(md);
  }
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(sha256, nullptr);
  EVP_MD_free(sha256);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EXPECT_NE(aes, nullptr);
  EVP_CIPHER_free(aes);
}

TEST(UnderConfiguration, FileAndBufferDigestsFailWithOutputsUntouched) {
  TempDir dir;
  const std::string path = dir.Write("abc.bin", "abc");
  struct Case {
    bool sha1;
    bool md5;
  };
  for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    const bool works = !(c.sha1 && Refused("SHA1")) && !(c.md5 && Refused("MD5"));
    SCOPED_TRACE(testing::Message() << "sha1 " << c.sha1 << ", md5 " << c.md5);
    for (bool from_file : {true, false}) {
      std::vector<uint8_t> sha1{7};
      std::vector<uint8_t> md5{7};
      const bool ok = from_file ? CalcFileSha1AndMd5(path.c_str(), c.sha1 ? &sha1 : nullptr,
                                                     c.md5 ? &md5 : nullptr)
                                : CalcBufferSha1AndMd5("abc", 3, c.sha1 ? &sha1 : nullptr,
                                                       c.md5 ? &md5 : nullptr, nullptr);
      EXPECT_EQ(ok, works) << "from file " << from_file;
      EXPECT_EQ(HexLower(sha1.data(), sha1.size()), works && c.sha1 ? kAbcSha1 : "07");
      EXPECT_EQ(HexLower(md5.data(), md5.size()), works && c.md5 ? kAbcMd5 : "07");
    }
  }
  // A caller-given SHA-1 is copied, not computed, so no refusal touches it.
  const uint8_t custom[20] = {1, 2, 3};
  std::vector<uint8_t> sha1;
  EXPECT_TRUE(CalcBufferSha1AndMd5(nullptr, 0, &sha1, nullptr, custom));
  EXPECT_EQ(sha1, std::vector<uint8_t>(custom, custom + 20));
}

// The exports need SHA-1 for the value and MD5 for the fingerprint of the signed fixture;
// without either they return 0 and leave every output as it was.
TEST(UnderConfiguration, ApkExportsFailWithOutputsUntouched) {
  const bool works = !Refused("SHA1") && !Refused("MD5");
  const std::string bytes = ReadFileBytes(kSignedApk);
  ASSERT_FALSE(bytes.empty());
  const std::u16string path(kSignedApk.begin(), kSignedApk.end());
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "file" : "buffer");
    uint8_t sha1[20];
    std::memset(sha1, 0xEE, sizeof sha1);
    uint8_t* fingerprint = nullptr;
    int32_t fingerprint_length = 0;
    const int32_t r = from_file ? CloudQueryCalcFileMfSha1AndFingerprintW(
                                      reinterpret_cast<const NimbixChar16*>(path.c_str()), sha1,
                                      sizeof sha1, &fingerprint, &fingerprint_length)
                                : CloudQueryCalcBufferMfSha1AndFingerprint(
                                      bytes.data(), static_cast<int32_t>(bytes.size()), sha1,
                                      sizeof sha1, &fingerprint, &fingerprint_length);
    EXPECT_EQ(r, works ? 1 : 0);
    EXPECT_EQ(HexLower(sha1, sizeof sha1), works ? kSignedMfSha1 : std::string(40, 'e'));
    if (works) {
      ASSERT_NE(fingerprint, nullptr);
      EXPECT_EQ(HexLower(fingerprint, static_cast<size_t>(fingerprint_length)), kSignedFingerprint);
      ApkFreeData(fingerprint);
    } else {
      EXPECT_EQ(fingerprint, nullptr);
      EXPECT_EQ(fingerprint_length, 0);
    }
  }
  // Without a fingerprint the pass needs SHA-1 only: a refused MD5 leaves its value as it is.
  uint8_t value[kMfSha1Length] = {};
  EXPECT_EQ(CalcFileMfSha1AndFingerprintA(kSignedApk.c_str(), value, nullptr), !Refused("SHA1"));
  if (!Refused("SHA1")) {
    EXPECT_EQ(HexLower(value, sizeof value), kSignedMfSha1);
  }
}

// Records every post and answers none.
class RecordingClient : public IHttpClient {
 public:
  explicit RecordingClient(std::vector<std::string>* urls) : urls_(urls) {}
  int32_t Post(const char* url, const char*, const CSimpleBuffer&, CSimpleBuffer*,
               int32_t) override {
    urls_->push_back(url);
    return 0;
  }
  int32_t Cancel() override { return 0; }

 private:
  std::vector<std::string>* urls_;
};

// An ELF item needs its file SHA-1, an APK item its MF SHA-1 and the MD5 fingerprint. A digest
// the item needs and OpenSSL refuses fails the query before anything is sent.
TEST(UnderConfiguration, QueryNeedingARefusedDigestFailsWithoutAPost) {
  TempDir dir;
  const std::string elf = dir.Write("tool.elf",
                                    "\x7f"
                                    "ELF and some bytes");
  struct Case {
    const char* file_type;
    std::string path;
    bool needs_md5;
  };
  for (const Case& c : {Case{"elf", elf, false}, Case{"apk", kSignedApk, true}}) {
    SCOPED_TRACE(c.file_type);
    const bool works = !Refused("SHA1") && !(c.needs_md5 && Refused("MD5"));
    CQueryItemArray array;
    CQueryItem item;
    item.set_file_path(c.path);
    item.EnsureApkInfo()->set_file_type(c.file_type);
    ASSERT_TRUE(array.Append(item));

    RequestHeaderSettings settings;
    InitHeaderSettings(&settings);
    mobile::info::Request request;
    ASSERT_EQ(BuildQueryRequest(&settings, array, &request), works);
    if (works) {
      const auto& part = request.cloud_query_body().app_infos(0);
      if (c.needs_md5) {
        EXPECT_EQ(HexLower(part.mf_sha1()), kSignedMfSha1);
        EXPECT_EQ(HexLower(part.cert_fingerprint()), kSignedFingerprint);
      } else {
        EXPECT_EQ(part.file_sha1(), Sha1Of(ReadFileBytes(c.path)));
      }
    }

    CQueryItemArray fresh;
    ASSERT_TRUE(fresh.Append(item));
    std::vector<std::string> urls;
    KeyStore store;
    CCloudQuery session(std::make_unique<RecordingClient>(&urls), store);
    ASSERT_TRUE(session.SetCloudServer("http://service.test/MobiVirusCheck"));
    EXPECT_EQ(session.NetQuery(fresh, 1000), -1);  // no answer comes in either case
    EXPECT_EQ(urls.size(), works ? 1u : 0u);
  }
}

// Every upload cycle describes the data by its MD5 and SHA-1: a refused one ends the upload
// with the digest step's -9 before the token request.
TEST(UnderConfiguration, UploadWithRefusedDigestsFailsBeforeAnyPost) {
  const bool works = !Refused("SHA1") && !Refused("MD5");
  TempDir dir;
  const std::string data = PatternBytes(10000);
  const std::string path = dir.Write("sample.bin", data);
  for (bool from_memory : {false, true}) {
    SCOPED_TRACE(from_memory ? "memory" : "file");
    FakeUploadService service;
    ChunkPlan plan(4096, 3);
    service.responder = [&plan](const SeenPost& post) { return plan.Answer(post); };
    auto uploader = MakeUploader(service);
    uploader->SetOption(kOptionUploadMode, "5");
    if (from_memory) {
      uploader->SetMemorySource(1, reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<int32_t>(data.size()));
    } else {
      uploader->SetPath(path);
    }
    UploadOutputs out;
    EXPECT_EQ(uploader->DoUpload(&out), works ? 0 : -9);
    if (works) {
      EXPECT_EQ(plan.data(), data);
    } else {
      EXPECT_EQ(out.token_result, -9);
      EXPECT_EQ(service.post_count(), 0u);
    }
  }
}

// The path of this test executable.
std::string SelfPath() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

int CasesUnderConfiguration() {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (std::string(suite.name()) == "UnderConfiguration") return suite.total_test_count();
  }
  return 0;
}

// Runs the suite UnderConfiguration in a child process whose OpenSSL configuration activates
// only the refusing provider; the child's output, with its exit status appended.
std::string RunRefusing(const TempDir& dir, const std::string& refused, int* status) {
  const std::string config = dir.Write("openssl.cnf",
                                       "openssl_conf = openssl_init\n"
                                       "[openssl_init]\n"
                                       "providers = provider_sect\n"
                                       "[provider_sect]\n"
                                       "refusing = refusing_sect\n"
                                       "[refusing_sect]\n"
                                       "module = " NIMBIX_REFUSING_PROVIDER
                                       "\n"
                                       "refuse = " +
                                           refused +
                                           "\n"
                                           "activate = 1\n");
  const std::string command = "OPENSSL_CONF='" + config + "' " + kRefusedVariable + "='" + refused +
                              "' '" + SelfPath() + "' --gtest_filter='UnderConfiguration.*' 2>&1";
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char piece[4096];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, pipe)) > 0) output.append(piece, n);
  *status = pclose(pipe);
  return output;
}

TEST(DigestRefusal, CallersFailUnderAConfigurationThatRefusesDigests) {
  const int cases = CasesUnderConfiguration();
  ASSERT_GT(cases, 0);
  const std::string passed = "[  PASSED  ] " + std::to_string(cases) + " tests.";
  // Both digests, MD5 alone (as a FIPS configuration does) and SHA-1 alone.
  for (const char* refused : {"MD5 SHA1", "MD5", "SHA1"}) {
    SCOPED_TRACE(refused);
    TempDir dir;
    int status = 0;
    const std::string output = RunRefusing(dir, refused, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(passed), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace nimbix::test
