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
#include "support/temp_dir.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"
#include "vproto/key_store.h"

namespace nimbix::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// What a fault does to the exchange it hits.
enum class Effect {
  kLost,         // no reply is opened: transport failure, HTTP status, damaged packet
  kRefusedKey,   // status 3: on version 11 the key is renewed and the send repeated once
  kNoBody,       // the reply decodes but carries no body
  kUndecodable,  // the reply opens but a required field is missing
  kErrorCode,    // the reply carries error code 9
  kHarmless,     // the service forgets its keys first (a version-11 request is then refused
                 // and renewed; a key exchange brings its own key)
};

// How the service holds the faulted reply back.
enum class Hold {
  kNo,
  kPastTheLimit,  // longer than the cell's short time limit
  kKilled,        // until the test kills the service
};

struct Fault {
  const char* name;
  const char* json;  // members of the fault object, without the endpoint
  Effect effect;
  Hold hold = Hold::kNo;
};

constexpr int kShortLimitMs = 300;  // the time limit of the cell whose reply is slow
constexpr int kLimitMs = 8000;      // every other exchange

const Fault kFaults[] = {
    {"Http404", R"("http_status":404)", Effect::kLost},
    {"Http503", R"("http_status":503)", Effect::kLost},
    {"Http302", R"("http_status":302)", Effect::kLost},
    {"PastTheTimeLimit", R"("delay_ms":1500)", Effect::kLost, Hold::kPastTheLimit},
    {"EmptyBody", R"("empty_body":true)", Effect::kLost},
    {"Garbage", R"("garbage_bytes":64)", Effect::kLost},
    {"Nibble1", R"("status_nibble":1)", Effect::kLost},
    {"Nibble2", R"("status_nibble":2)", Effect::kLost},
    {"Nibble3", R"("status_nibble":3)", Effect::kRefusedKey},
    {"Nibble15", R"("status_nibble":15)", Effect::kLost},
    {"WrongCrc", R"("bad_crc":true)", Effect::kLost},
    {"MissingBody", R"("no_body":true)", Effect::kNoBody},
    {"MissingRequiredField", R"("missing_field":true)", Effect::kUndecodable},
    {"ServiceErrorCode", R"("error_code":9)", Effect::kErrorCode},
    {"ForgottenKeys", R"("forget_keys":true)", Effect::kHarmless},
    {"ServiceKilled", R"("delay_ms":20000)", Effect::kLost, Hold::kKilled},
};

enum class Op { kQuery, kToken, kChunk, kDirect };
// First: the operation's first exchange (for the query, the token and the direct upload on a
// fresh key slot, so a key exchange). Later: the second token cycle, the second chunk, and for
// the single-exchange operations a call after an earlier one confirmed the key (version 11).
enum class Phase { kFirst, kLater };

struct Cell {
  Op op;
  Phase phase;
  Fault fault;
};

const char* OpName(Op op) {
  switch (op) {
    case Op::kQuery:
      return "Query";
    case Op::kToken:
      return "Token";
    case Op::kChunk:
      return "Chunk";
    case Op::kDirect:
      return "Direct";
  }
  return "";
}

const char* Endpoint(Op op) {
  switch (op) {
    case Op::kQuery:
      return "query";
    case Op::kToken:
      return "token";
    case Op::kChunk:
      return "upload";
    case Op::kDirect:
      return "direct";
  }
  return "";
}

// Whether the faulted exchange is a version-11 packet (a confirmed key) or a key exchange.
bool UnderConfirmedKey(const Cell& c) {
  return c.op == Op::kChunk || c.phase == Phase::kLater;
}

// The effect as the client meets it: a refused key is renewed only under version 11.
Effect EffectOf(const Cell& c) {
  if (c.fault.effect != Effect::kRefusedKey) return c.fault.effect;
  return UnderConfirmedKey(c) ? Effect::kHarmless : Effect::kLost;
}

std::vector<Cell> AllCells() {
  std::vector<Cell> cells;
  for (Op op : {Op::kQuery, Op::kToken, Op::kChunk, Op::kDirect})
    for (Phase phase : {Phase::kFirst, Phase::kLater})
      for (const Fault& f : kFaults) cells.push_back({op, phase, f});
  return cells;
}

void PrintTo(const Cell& c, std::ostream* os) {
  *os << OpName(c.op) << (c.phase == Phase::kFirst ? " first " : " later ") << c.fault.name;
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  const Cell& c = info.param;
  return std::string(OpName(c.op)) + (c.phase == Phase::kFirst ? "_First_" : "_Later_") +
         c.fault.name;
}

// The fault objects to queue: for a later phase one that changes nothing lets the first reply
// of the endpoint through.
std::string FaultJson(const Cell& c) {
  const std::string endpoint = std::string(R"("endpoint":")") + Endpoint(c.op) + "\"";
  std::string faults = "{" + endpoint + "," + c.fault.json + "}";
  if (c.phase == Phase::kLater && (c.op == Op::kToken || c.op == Op::kChunk))
    faults = "{" + endpoint + R"(,"delay_ms":0},)" + faults;
  return "[" + faults + "]";
}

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

  // Queues the cell's faults and runs call; a cell that kills the service does so once the
  // faulted request has arrived, then starts a new service (same database and uploads) and
  // hands its URL to repoint. Checks that the fault met the exchange the cell names.
  template <typename Call, typename Repoint>
  void RunFaulted(const Cell& c, Call call, Repoint repoint) {
    const size_t log_start = cloud_->ReadLog().size();
    ASSERT_TRUE(cloud_->InjectFault(FaultJson(c)));
    // The cell's fault is the last one queued, so the last exchange that took one.
    const auto faulted = [&] {
      const std::vector<json> log = cloud_->ReadLog();
      for (size_t at = log.size(); at > log_start; --at)
        if (log[at - 1].contains("fault")) return log[at - 1];
      return json();
    };
    json line;
    if (c.fault.hold != Hold::kKilled) {
      call();
      EXPECT_EQ(cloud_->Status().value("pending_faults", -1), 0);
      line = faulted();
    } else {
      const auto start = Clock::now();
      std::thread caller(call);
      for (int i = 0; i < 1000; ++i) {
        line = faulted();
        if (line.is_object() && line["fault"].value("delay_ms", 0) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(cloud_->Kill());
      caller.join();
      // The kill ended the exchange, not its time limit.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLimitMs / 2));
      (void)cloud_->Stop();  // reaps the killed process; its status is not a clean exit
      StartCloud();
      repoint();
    }
    ASSERT_TRUE(line.is_object()) << "no exchange took the fault";
    EXPECT_EQ(line.value("endpoint", ""), Endpoint(c.op)) << line;
    EXPECT_EQ(PacketVersion(line), UnderConfirmedKey(c) ? 11 : 6) << line;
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

// ---- query ----------------------------------------------------------------------------------

class QueryFaultTest : public FaultMatrixTest {};

TEST_P(QueryFaultTest, ReportsTheFaultAndRecovers) {
  const Cell& c = GetParam();
  const Effect effect = EffectOf(c);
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
  RunFaulted(
      c, [&] { result = CloudQueryNetQuery(session.get(), array.get(), limit); },
      [&] {
        ASSERT_EQ(CloudQuerySetCloudServer(session.get(), U16(cloud_->QueryUrl()).c_str()), 1);
      });

  const bool answered = effect == Effect::kErrorCode || effect == Effect::kHarmless;
  EXPECT_EQ(result, answered ? 2 : -1);
  int32_t expected_error = 77;  // only a decoded reply sets it
  if (effect == Effect::kErrorCode) expected_error = 9;
  if (effect == Effect::kNoBody || effect == Effect::kHarmless) expected_error = 0;
  EXPECT_EQ(CloudQueryGetQueryError(session.get()), expected_error);
  if (answered) {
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

std::vector<Cell> CellsOf(Op op) {
  std::vector<Cell> out;
  for (const Cell& c : AllCells())
    if (c.op == op) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, QueryFaultTest, ::testing::ValuesIn(CellsOf(Op::kQuery)),
                         CellName);

// ---- uploads --------------------------------------------------------------------------------

struct Outputs {
  int32_t result = 99, token = 99, wanted = 99, upload = 99, code = 99;
  int32_t last_error = 99;  // SoUploadGetErrorCode
};

::std::ostream& operator<<(::std::ostream& os, const Outputs& o) {
  return os << "result " << o.result << ", token " << o.token << ", wanted " << o.wanted
            << ", upload " << o.upload << ", code " << o.code << ", last error " << o.last_error;
}

bool operator==(const Outputs& a, const Outputs& b) {
  return a.result == b.result && a.token == b.token && a.wanted == b.wanted &&
         a.upload == b.upload && a.code == b.code && a.last_error == b.last_error;
}

// What the outputs of SoUploadDoUpload read after the fault, and whether the service then holds
// the whole file (only ever after result 0).
Outputs Expected(const Cell& c, bool* complete) {
  const Effect effect = EffectOf(c);
  const bool first = c.phase == Phase::kFirst;
  // A whole upload through the token cycles: the last cycle's outputs.
  const Outputs whole{0, 0, 1, 0, 0, 0};
  *complete = false;
  switch (c.op) {
    case Op::kToken: {
      // A failed token exchange; the outputs of the cycle before it stay (none on the first).
      Outputs failed{-1, -1, first ? 0 : 1, first ? -1 : 0, first ? -1 : 0, first ? -1 : 0};
      if (effect == Effect::kHarmless) break;
      if (effect == Effect::kNoBody) failed.last_error = 0;
      if (effect == Effect::kErrorCode) failed.last_error = 9;
      return failed;
    }
    case Op::kChunk:
      if (effect == Effect::kLost) return {-8, 0, 1, -8, 0, 0};
      if (effect == Effect::kUndecodable) return {-1, 0, 1, -1, -1, 0};
      if (effect == Effect::kErrorCode) return {-1, 0, 1, -1, 9, 0};
      break;  // an answer without its body still confirms the chunk
    case Op::kDirect: {
      // Only the result is written; a direct upload leaves the service error alone.
      Outputs direct{0, -1, 0, -1, -1, -1};
      if (effect == Effect::kLost) direct.result = -8;
      if (effect == Effect::kUndecodable || effect == Effect::kErrorCode) direct.result = -1;
      *complete = direct.result == 0;
      return direct;
    }
    case Op::kQuery:
      break;
  }
  *complete = true;
  return whole;
}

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
  RunFaulted(
      c, [&] { o = Run(); }, [&] { Point(); });

  bool complete = false;
  const Outputs expected = Expected(c, &complete);
  EXPECT_EQ(o, expected);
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

std::vector<Cell> UploadCells() {
  std::vector<Cell> out;
  for (const Cell& c : AllCells())
    if (c.op != Op::kQuery) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, UploadFaultTest, ::testing::ValuesIn(UploadCells()), CellName);

}  // namespace
}  // namespace nimbix::e2e
