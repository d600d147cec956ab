// Uploads through the exports, the real network library and a real nimbix-cloud: what the
// service received (its request log and its uploads folder) is what the checks read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "api/handles.h"
#include "nimbix/nimbix.h"
#include "support/cloud_fixture.h"
#include "upload/so_uploader.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"
#include "vproto/key_store.h"

namespace nimbix::test {
namespace {

using nlohmann::json;

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Names of the form parts of a logged request.
std::vector<std::string> PartNames(const json& entry) {
  std::vector<std::string> names;
  for (const json& p : entry["parts"]) names.push_back(p["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

// Entries of the log for one endpoint ("token", "upload", "direct").
std::vector<json> At(const std::vector<json>& log, const std::string& endpoint) {
  std::vector<json> out;
  for (const json& e : log)
    if (e.value("endpoint", "") == endpoint) out.push_back(e);
  return out;
}

CloudFixtureOptions ChunkSize(uint32_t bytes) {
  CloudFixtureOptions options;
  options.extra_args = {"--chunk-size", std::to_string(bytes)};
  return options;
}

struct Outputs {
  int32_t result = 99, token = 99, wanted = 99, upload = 99, code = 99;
};

class UploadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each service process assigns its own keys: start every test on a fresh slot.
    ASSERT_EQ(MarkKeyFresh(1), 1);
    ASSERT_EQ(InitTavrixNetBaseDll(Text(U16(NIMBIX_NETLIB_PATH))), 1);
    ASSERT_TRUE(cloud_.Start(ChunkSize(4096))) << cloud_.error();
    handle_ = SoUploadCreate();
    ASSERT_NE(handle_, nullptr);
    Set(SoUploadSetTokenServer(handle_, Text(U16(cloud_.TokenUrl()))));
    Option(814, cloud_.DirectUploadUrl());
    Option(804, "5");  // plain files unless a test says otherwise
    packages_ = dir_.File("packages");
    ASSERT_EQ(::mkdir(packages_.c_str(), 0700), 0);
  }
  void TearDown() override { SoUploadDestroy(handle_); }

  const NimbixChar16* Text(const std::u16string& s) {
    texts_.push_back(s);
    return reinterpret_cast<const NimbixChar16*>(texts_.back().c_str());
  }
  static void Set(int32_t r) { ASSERT_EQ(r, 1); }
  void Option(int32_t id, const std::string& value) {
    ASSERT_EQ(SoUploadSetOption(handle_, id, Text(U16(value))), 1);
  }
  Outputs Run() {
    Outputs o;
    EXPECT_EQ(SoUploadDoUpload(handle_, &o.result, &o.token, &o.wanted, &o.upload, &o.code), 1);
    return o;
  }
  std::string Stored(const std::string& data) const {
    return ReadFileBytes(cloud_.UploadsPath() + "/" + HexLower(Sha1Of(data)));
  }
  CSoUploader* Object() { return FromHandle(handle_); }

  CloudFixture cloud_;
  TempDir dir_;
  NimbixUploadHandle handle_ = nullptr;
  std::string packages_;
  std::vector<std::u16string> texts_;
};

TEST_F(UploadE2eTest, FileArrivesInThreeChunksAndIsReassembled) {
  std::string data = PatternBytes(10000);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("ten.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.token, 0);
  EXPECT_EQ(o.wanted, 1);
  EXPECT_EQ(o.upload, 0);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(Stored(data), data);
  auto uploads = At(cloud_.ReadLog(), "upload");
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<uint32_t> lengths;
  for (const json& u : uploads) {
    lengths.push_back(u["request"]["body"]["upload_body"]["app_infos"][0]["chunk_length"]);
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{4096, 4096, 1808}));

  // The service has it now: the next upload of the same file asks for nothing.
  size_t before = cloud_.ReadLog().size();
  o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.wanted, 0);
  EXPECT_EQ(o.upload, -1);
  auto log = cloud_.ReadLog();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back()["endpoint"], "token");
}

TEST_F(UploadE2eTest, MemoryUploadNamesItsAlias) {
  std::string block = PatternBytes(6000, 11);
  Set(SoUploadSetUsingMemoryBuffer(handle_, 1, block.data(), static_cast<int32_t>(block.size())));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(Stored(block), block);
  auto tokens = At(cloud_.ReadLog(), "token");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens[0]["request"]["body"]["token_body"]["app_infos"][0]["file_path"],
            "from_memory_by_kvo");

  std::string other = PatternBytes(3000, 12);
  std::string alias(499, 'm');
  Set(SoUploadSetUsingMemoryBuffer(handle_, 1, other.data(), 3000));
  Set(SoUploadSetUsingMemFileAlias(handle_, Text(U16(alias))));
  o = Run();
  EXPECT_EQ(o.result, 0);
  tokens = At(cloud_.ReadLog(), "token");
  EXPECT_EQ(tokens.back()["request"]["body"]["token_body"]["app_infos"][0]["file_path"], alias);
  EXPECT_EQ(Stored(other), other);
}

TEST_F(UploadE2eTest, LargeChunksTravelAsFilePartsAndLeaveNothingBehind) {
  ASSERT_EQ(cloud_.Stop(), 0);
  ASSERT_TRUE(cloud_.Start(ChunkSize(20000))) << cloud_.error();
  Set(SoUploadSetTokenServer(handle_, Text(U16(cloud_.TokenUrl()))));
  Option(805, packages_);
  std::string data = PatternBytes(50000, 13);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("fifty.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(Stored(data), data);
  auto uploads = At(cloud_.ReadLog(), "upload");
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(PartNames(uploads[i]),
              (std::vector<std::string>{"SuspiciousFiledata", "SuspiciousFileinfo"}));
    EXPECT_TRUE(uploads[i]["containers"][0]["opened"]);
  }
  // 10000 bytes travel inside the message.
  EXPECT_EQ(PartNames(uploads[2]), std::vector<std::string>{"SuspiciousFileinfo"});
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

// A form line names its part up to the first '=': a package folder with '=' in its path
// still posts its file parts.
TEST_F(UploadE2eTest, PackageFolderWithAnEqualsSignInItsPath) {
  ASSERT_EQ(cloud_.Stop(), 0);
  ASSERT_TRUE(cloud_.Start(ChunkSize(20000))) << cloud_.error();
  Set(SoUploadSetTokenServer(handle_, Text(U16(cloud_.TokenUrl()))));
  std::string folder = dir_.File("p=q");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Option(805, folder);
  std::string data = PatternBytes(50000, 14);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("eq.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.upload, 0);
  EXPECT_EQ(Stored(data), data);
  auto uploads = At(cloud_.ReadLog(), "upload");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[0]["containers"][0]["opened"]);
  EXPECT_TRUE(FilesBelow(folder).empty());
}

TEST_F(UploadE2eTest, LargeChunkWithoutAPackageFolderIsMinusFifteen) {
  ASSERT_EQ(cloud_.Stop(), 0);
  ASSERT_TRUE(cloud_.Start(ChunkSize(20000))) << cloud_.error();
  Set(SoUploadSetTokenServer(handle_, Text(U16(cloud_.TokenUrl()))));
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("fifty.bin", PatternBytes(50000))))));
  Outputs o = Run();
  EXPECT_EQ(o.result, -15);
  EXPECT_TRUE(At(cloud_.ReadLog(), "upload").empty());
}

TEST_F(UploadE2eTest, FirstDirectUploadOnAFreshSlotArrivesWhole) {
  ASSERT_EQ(MarkKeyFresh(1), 1);
  Option(804, "4");
  Option(805, packages_);
  std::string data = PatternBytes(100 * 1024, 17);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("hundred.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.token, -1);  // mode 4 writes only the result
  EXPECT_EQ(o.code, -1);
  EXPECT_EQ(Stored(data), data);
  auto direct = At(cloud_.ReadLog(), "direct");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["packet"]["version"], 6);
  EXPECT_TRUE(direct[0]["containers"][0]["opened"]);
  EXPECT_TRUE(FolderEntries(packages_).empty());
  SessionKey key;
  bool fresh = true;
  ASSERT_EQ(GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);  // the reply confirmed the slot
}

TEST_F(UploadE2eTest, ForgottenKeyIsRenewedWithinTheSameUpload) {
  Option(805, packages_);
  ASSERT_EQ(cloud_.Stop(), 0);
  ASSERT_TRUE(cloud_.Start(ChunkSize(20000))) << cloud_.error();
  Set(SoUploadSetTokenServer(handle_, Text(U16(cloud_.TokenUrl()))));
  std::string first = PatternBytes(30000, 21);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("first.bin", first)))));
  ASSERT_EQ(Run().result, 0);  // slot 1 now confirmed
  // The service forgets its keys while a chunk with a file part is on its way.
  std::string data = PatternBytes(30000, 22);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("second.bin", data)))));
  size_t before = cloud_.ReadLog().size();
  ASSERT_TRUE(cloud_.InjectFault(R"({"endpoint":"upload","forget_keys":true})"));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(Stored(data), data);
  auto log = cloud_.ReadLog();
  std::vector<json> later(log.begin() + static_cast<long>(before), log.end());
  auto uploads = At(later, "upload");
  ASSERT_EQ(uploads.size(), 3u);  // refused, retried through the exchange, then the last chunk
  EXPECT_EQ(uploads[0]["reply"]["status"], 3);
  EXPECT_EQ(uploads[1]["packet"]["version"], 6);
  EXPECT_EQ(PartNames(uploads[1]),
            (std::vector<std::string>{"SuspiciousFiledata", "SuspiciousFileinfo"}));
  EXPECT_TRUE(uploads[1]["containers"][0]["opened"]);
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

struct FaultCase {
  const char* name;
  const char* fault;
  int32_t result;
  int32_t token;
  int32_t error_code;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadFaultTest : public UploadE2eTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UploadFaultTest, EndsWithItsCode) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(cloud_.InjectFault(c.fault));
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("f.bin", PatternBytes(10000))))));
  Outputs o = Run();
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.token, c.token);
  int32_t code = 0;
  ASSERT_EQ(SoUploadGetErrorCode(handle_, &code), 1);
  EXPECT_EQ(code, c.error_code);
  EXPECT_TRUE(At(cloud_.ReadLog(), "upload").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFaultTest,
    ::testing::Values(
        FaultCase{"ErrorCodeSeven", R"({"endpoint":"token","error_code":7})", -1, -1, 7},
        FaultCase{"ChunkIndexZero", R"({"endpoint":"token","chunk_index":0})", -11, 0, 0},
        FaultCase{"ChunkPastTheEnd", R"({"endpoint":"token","chunk_index":4})", -2, 0, 0},
        FaultCase{"MissingField", R"({"endpoint":"token","missing_field":true})", -1, -1, -1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The first chunk of three arrives; then one step fails. The result is that step's failure,
// never 0: the service holds only part of the file.
struct LaterFaultCase {
  const char* name;
  const char* faults;  // queued before the upload
  int32_t result;
  int32_t token;
  int32_t upload;
  int32_t code;
};

void PrintTo(const LaterFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class LaterFaultTest : public UploadE2eTest,
                       public ::testing::WithParamInterface<LaterFaultCase> {};

TEST_P(LaterFaultTest, FailsTheUpload) {
  const LaterFaultCase& c = GetParam();
  ASSERT_TRUE(cloud_.InjectFault(c.faults));
  std::string data = PatternBytes(10000, 15);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("later.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.token, c.token);
  EXPECT_EQ(o.wanted, 1);
  EXPECT_EQ(o.upload, c.upload);
  EXPECT_EQ(o.code, c.code);
  EXPECT_FALSE(At(cloud_.ReadLog(), "upload").empty());  // a chunk did arrive
  EXPECT_TRUE(Stored(data).empty());                     // but not the whole file
}

// A fault object that changes nothing lets the first reply of its endpoint through.
#define NIMBIX_PASS_UPLOAD R"({"endpoint":"upload","delay_ms":0})"
#define NIMBIX_PASS_TOKEN R"({"endpoint":"token","delay_ms":0})"

INSTANTIATE_TEST_SUITE_P(
    Faults, LaterFaultTest,
    ::testing::Values(
        LaterFaultCase{"SecondChunkHttp500",
                       "[" NIMBIX_PASS_UPLOAD R"(,{"endpoint":"upload","http_status":500}])", -8, 0,
                       -8, 0},
        LaterFaultCase{"SecondChunkGarbage",
                       "[" NIMBIX_PASS_UPLOAD R"(,{"endpoint":"upload","garbage_bytes":64}])", -8,
                       0, -8, 0},
        LaterFaultCase{"SecondChunkEmptyBody",
                       "[" NIMBIX_PASS_UPLOAD R"(,{"endpoint":"upload","empty_body":true}])", -8, 0,
                       -8, 0},
        LaterFaultCase{"SecondChunkServiceError",
                       "[" NIMBIX_PASS_UPLOAD R"(,{"endpoint":"upload","error_code":12}])", -1, 0,
                       -1, 12},
        LaterFaultCase{"SecondTokenHttp500",
                       "[" NIMBIX_PASS_TOKEN R"(,{"endpoint":"token","http_status":500}])", -1, -1,
                       0, 0},
        LaterFaultCase{"SecondTokenServiceError",
                       "[" NIMBIX_PASS_TOKEN R"(,{"endpoint":"token","error_code":9}])", -1, -1, 0,
                       0}),
    [](const ::testing::TestParamInfo<LaterFaultCase>& info) { return info.param.name; });

#undef NIMBIX_PASS_UPLOAD
#undef NIMBIX_PASS_TOKEN

TEST_F(UploadE2eTest, ServiceKilledMidUploadFailsIt) {
  // The second chunk's answer is held back; the service dies while the post waits for it.
  ASSERT_TRUE(cloud_.InjectFault(
      R"([{"endpoint":"upload","delay_ms":0},{"endpoint":"upload","delay_ms":10000}])"));
  std::string data = PatternBytes(10000, 16);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("killed.bin", data)))));
  Outputs o;
  std::thread upload([&] { o = Run(); });
  cloud_.WaitForLog(3);  // token 1, chunk 1, token 2
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(cloud_.Kill());
  upload.join();
  EXPECT_EQ(o.result, -8);
  EXPECT_EQ(o.token, 0);
  EXPECT_EQ(o.upload, -8);
  EXPECT_TRUE(Stored(data).empty());
}

// The host changes its memory block after the first chunk (which it must not): the digests
// of the block were taken once, so the service reassembles a file that differs from them and
// refuses it. That refusal of the last chunk is the upload's failure.
TEST_F(UploadE2eTest, ReassembledFileRefusedFailsTheUpload) {
  // The second token answer waits, so the block changes before the second chunk is read.
  ASSERT_TRUE(cloud_.InjectFault(
      R"([{"endpoint":"token","delay_ms":0},{"endpoint":"token","delay_ms":600}])"));
  std::string block = PatternBytes(10000, 18);
  Set(SoUploadSetUsingMemoryBuffer(handle_, 1, block.data(), static_cast<int32_t>(block.size())));
  Outputs o;
  std::thread upload([&] { o = Run(); });
  cloud_.WaitForLog(2);  // token 1, chunk 1
  for (size_t i = 4096; i < block.size(); ++i) block[i] = static_cast<char>(~block[i]);
  upload.join();
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.token, 0);
  EXPECT_EQ(o.upload, -1);
  EXPECT_EQ(o.code, 14);
  EXPECT_EQ(At(cloud_.ReadLog(), "upload").size(), 3u);
}

TEST_F(UploadE2eTest, CancelBeforeTheUploadPostsNothing) {
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("c.bin", PatternBytes(10000))))));
  Set(SoUploadCancel(handle_));
  for (const char* mode : {"3", "4"}) {
    Option(804, mode);
    Outputs o = Run();
    EXPECT_EQ(o.result, -5) << mode;
  }
  EXPECT_TRUE(cloud_.ReadLog().empty());
}

TEST_F(UploadE2eTest, CancelDuringASlowPostReturnsPromptly) {
  ASSERT_TRUE(cloud_.InjectFault(R"({"endpoint":"token","delay_ms":3000})"));
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("s.bin", PatternBytes(10000))))));
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now();
    SoUploadCancel(handle_);
  });
  Outputs o = Run();
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(o.result, -5);
  EXPECT_EQ(o.token, -5);
#if defined(_WIN32)
  // Under Wine a socket shut down from another thread does not wake the transfer waiting on
  // it; the progress callback ends it instead, which the network library calls every 50 ms.
  constexpr auto kPrompt = std::chrono::milliseconds(300);
#else
  constexpr auto kPrompt = std::chrono::milliseconds(150);
#endif
  EXPECT_LT(returned_at - cancelled_at, kPrompt)
      << std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - cancelled_at).count()
      << " ms";
}

TEST_F(UploadE2eTest, ManyChunksReadTheSourceForDigestsOnce) {
  static std::atomic<int> file_reads{0};
  static const DigestFunctions counting = {[](const std::string& p, DataDigests* o) {
                                             ++file_reads;
                                             return DefaultDigestFunctions().file_digests(p, o);
                                           },
                                           DefaultDigestFunctions().buffer_digests,
                                           [](const std::string& p, ApkFacts* o) {
                                             ++file_reads;
                                             return DefaultDigestFunctions().file_apk_facts(p, o);
                                           },
                                           DefaultDigestFunctions().buffer_apk_facts};
  Object()->set_digest_functions(counting);
  Option(804, "3");
  std::string data = PatternBytes(40 * 4096 + 5, 31);
  Set(SoUploadSetPath(handle_, Text(U16(dir_.Write("many.bin", data)))));
  Outputs o = Run();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(Stored(data), data);
  EXPECT_EQ(At(cloud_.ReadLog(), "upload").size(), 41u);
  EXPECT_EQ(file_reads, 2);  // digests and APK facts, once each for 41 cycles
}

}  // namespace
}  // namespace nimbix::test
