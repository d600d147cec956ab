// The network fault matrix: every fault nimbix-cloud can inject, on the first exchange of an
// operation and on a later one, for the cloud query, the upload token, the chunk upload and
// the direct upload. Each cell checks what the export reports, that no result is claimed that
// the service did not give (items keep their verdicts, a file is complete only when every chunk
// was confirmed), and that the next call without a fault succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "fault_matrix.h"
#include "support/temp_dir.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"
#include "vproto/key_store.h"

namespace nimbix::e2e {
namespace {

constexpr int kShortLimitMs = 300;  // the time limit of the cell whose reply is slow
constexpr int kLimitMs = 8000;      // every other exchange

class FaultMatrixTest : public ::testing::TestWithParam<Cell> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(LoadNetworkLibrary());
    cloud_ = new test::CloudFixture();
    StartCloud();
    ASSERT_TRUE(cloud_->AddVerdict("mf_sha1", FixtureMfSha1("apksigner_rsa_v1.apk"),
                                   {"level=30", "trojan-name=Apk.Thirty"}));
    ASSERT_TRUE(cloud_->AddVerdict("file_sha1", kTelo45, {"engine-level=45", "trojan-name=T45"}));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  static void StartCloud() {
    test::CloudFixtureOptions options;
    options.extra_args = {"--chunk-size", "4096"};
    ASSERT_TRUE(cloud_->Start(options)) << cloud_->error();
  }

  void SetUp() override {
    ASSERT_TRUE(cloud_->running());
    ASSERT_TRUE(cloud_->ClearFaults());
  }

  static constexpr char kTelo45[] = "4545454545454545454545454545454545454545";
  static test::CloudFixture* cloud_;
};

test::CloudFixture* FaultMatrixTest::cloud_ = nullptr;

bool SameVerdict(const Verdict& a, const Verdict& b) {
  return a.level == b.level && a.sub_level == b.sub_level && a.trojan_name == b.trojan_name &&
         a.soft_class == b.soft_class && a.desc == b.desc && a.ext_info == b.ext_info &&
         a.telo_level == b.telo_level;
}

// Posts the faulted call makes: no exchange or cycle is retried, but a key the service refuses
// is renewed and that one post repeated. A whole upload is three token cycles and three chunks.
size_t ExpectedPosts(const Cell& c, bool answered) {
  size_t renewal = EffectOf(c) == Effect::kHarmless && UnderConfirmedKey(c) ? 1 : 0;
  if (c.phase == Phase::kRenewal) renewal = 1;  // the refused post before the faulted repeat
  const bool first = c.phase != Phase::kLater;
  switch (c.op) {
    case Op::kQuery:
    case Op::kDirect:
      return 1 + renewal;
    case Op::kToken:
      return (answered ? 6 : first ? 1 : 3) + renewal;
    case Op::kChunk:
      return (answered ? 6 : first ? 2 : 4) + renewal;
  }
  return 0;
}

// Exchanges the service logged since its log held first lines (a restarted service appends).
size_t PostsSince(const test::CloudFixture& cloud, size_t first) {
  return cloud.ReadLog().size() - first;
}

// ---- query ----------------------------------------------------------------------------------

class QueryFaultTest : public FaultMatrixTest {};

TEST_P(QueryFaultTest, ReportsTheFaultAndRecovers) {
  const Cell& c = GetParam();
  Session session = NewSession(cloud_->QueryUrl());
  // A decoded reply with error code 77 first, so that an error code left alone shows.
  {
    Item warm = TeloItem("/warm-up", 1);
    Array array = ArrayOf({&warm});
    ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","error_code":77})"));
    ASSERT_EQ(CloudQueryNetQuery(session.get(), array.get(), kLimitMs), 1);
    ASSERT_EQ(CloudQueryGetQueryError(session.get()), 77);
  }
  if (c.phase == Phase::kFirst) ForgetClientKey();

  Item apk = ApkItem(FixtureApk("apksigner_rsa_v1.apk"));
  Item telo = TeloItem("/sdcard/t.bin", 10, kTelo45);
  Array array = ArrayOf({&apk, &telo});
  const Verdict apk_before = VerdictAt(array.get(), 0);
  const Verdict telo_before = VerdictAt(array.get(), 1);
  const int limit = c.fault.hold == Hold::kPastTheLimit ? kShortLimitMs : kLimitMs;
  int32_t result = 0;
  const size_t log_start = cloud_->ReadLog().size();
  RunFaulted(
      cloud_, c, kLimitMs, [&] { result = CloudQueryNetQuery(session.get(), array.get(), limit); },
      [&] {
        StartCloud();
        ASSERT_EQ(CloudQuerySetCloudServer(session.get(), U16(cloud_->QueryUrl()).c_str()), 1);
      });

  const QueryOutcome expected = QueryExpected(c, 77);
  EXPECT_EQ(result, expected.answered ? 2 : -1);
  EXPECT_EQ(CloudQueryGetQueryError(session.get()), expected.error_code);
  EXPECT_EQ(PostsSince(*cloud_, log_start), ExpectedPosts(c, expected.answered));
  if (expected.answered) {
    EXPECT_EQ(VerdictAt(array.get(), 0).level, 30);
    EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.Thirty");
    EXPECT_EQ(VerdictAt(array.get(), 1).level, 45);
    EXPECT_EQ(VerdictAt(array.get(), 1).telo_level, 45);
  } else {
    EXPECT_TRUE(SameVerdict(VerdictAt(array.get(), 0), apk_before));
    EXPECT_TRUE(SameVerdict(VerdictAt(array.get(), 1), telo_before));
  }

  // The next query without a fault is answered.
  ASSERT_TRUE(cloud_->ClearFaults());
  EXPECT_EQ(CloudQueryNetQuery(session.get(), array.get(), kLimitMs), 2);
  EXPECT_EQ(CloudQueryGetQueryError(session.get()), 0);
  EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.Thirty");
  EXPECT_EQ(VerdictAt(array.get(), 1).telo_level, 45);
}

INSTANTIATE_TEST_SUITE_P(Matrix, QueryFaultTest,
                         ::testing::ValuesIn(Cells({Op::kQuery}, {Phase::kFirst, Phase::kLater,
                                                                  Phase::kRenewal})),
                         CellName);

// ---- uploads --------------------------------------------------------------------------------

class UploadFaultTest : public FaultMatrixTest {
 protected:
  void SetUp() override {
    FaultMatrixTest::SetUp();
    handle_ = SoUploadCreate();
    ASSERT_NE(handle_, nullptr);
    Point();
    Option(804, GetParam().op == Op::kDirect ? "4" : "5");
  }
  void TearDown() override { SoUploadDestroy(handle_); }

  void Option(int32_t id, const std::string& value) {
    ASSERT_EQ(SoUploadSetOption(handle_, id, U16(value).c_str()), 1);
  }
  void Point() {
    ASSERT_EQ(SoUploadSetTokenServer(handle_, U16(cloud_->TokenUrl()).c_str()), 1);
    Option(814, cloud_->DirectUploadUrl());
  }
  void Limits(int ms) {
    Option(802, std::to_string(ms));
    Option(803, std::to_string(ms));
  }
  Outputs Run() {
    Outputs o;
    EXPECT_EQ(SoUploadDoUpload(handle_, &o.result, &o.token, &o.wanted, &o.upload, &o.code), 1);
    EXPECT_EQ(SoUploadGetErrorCode(handle_, &o.last_error), 1);
    return o;
  }
  // A file of three chunks, other bytes in every cell so that no cell meets another's upload.
  std::string NewFile() {
    static uint32_t seed = 1000;
    const std::string data = test::PatternBytes(10000, ++seed);
    EXPECT_EQ(SoUploadSetPath(handle_, U16(dir_.Write("f" + std::to_string(seed), data)).c_str()),
              1);
    return data;
  }
  std::string Stored(const std::string& data) const {
    return test::ReadFileBytes(cloud_->UploadsPath() + "/" + HexLower(test::Sha1Of(data)));
  }

  test::TempDir dir_;
  NimbixUploadHandle handle_ = nullptr;
};

TEST_P(UploadFaultTest, ReportsTheFaultAndRecovers) {
  const Cell& c = GetParam();
  if (c.phase == Phase::kFirst && c.op != Op::kChunk) {
    ASSERT_EQ(MarkKeyFresh(1), 1);
  } else if (c.op == Op::kDirect) {
    // An earlier direct upload confirms the key this one goes under.
    NewFile();
    ASSERT_EQ(Run().result, 0);
  }
  const std::string data = NewFile();
  Limits(c.fault.hold == Hold::kPastTheLimit ? kShortLimitMs : kLimitMs);
  Outputs o;
  const size_t log_start = cloud_->ReadLog().size();
  RunFaulted(
      cloud_, c, kLimitMs, [&] { o = Run(); },
      [&] {
        StartCloud();
        Point();
      });

  bool complete = false;
  const Outputs expected = Expected(c, &complete);
  EXPECT_EQ(o, expected);
  EXPECT_EQ(PostsSince(*cloud_, log_start), ExpectedPosts(c, complete));
  if (complete) {
    EXPECT_EQ(Stored(data), data);
  } else if (c.op != Op::kDirect) {
    // Part of the file at most: the chunk that failed, or its successors, never arrived.
    EXPECT_NE(Stored(data), data);
  }

  // The same upload again without a fault completes the file.
  ASSERT_TRUE(cloud_->ClearFaults());
  Limits(kLimitMs);
  const Outputs again = Run();
  EXPECT_EQ(again.result, 0);
  if (c.op != Op::kDirect) {
    EXPECT_EQ(again.token, 0);
    EXPECT_EQ(again.last_error, 0);
  }
  EXPECT_EQ(Stored(data), data);
}

// A renewal happens within one post: of the upload's first chunk, or of a direct upload.
std::vector<Cell> UploadCells() {
  std::vector<Cell> cells =
      Cells({Op::kToken, Op::kChunk, Op::kDirect}, {Phase::kFirst, Phase::kLater});
  for (const Cell& c : Cells({Op::kChunk, Op::kDirect}, {Phase::kRenewal})) cells.push_back(c);
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Matrix, UploadFaultTest, ::testing::ValuesIn(UploadCells()), CellName);

}  // namespace
}  // namespace nimbix::e2e
