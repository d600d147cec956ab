// The network fault matrix: every fault nimbix-cloud's control endpoint can inject, what it
// does to the exchange it hits, and what each operation reports for it. Shared by the
// library's matrix (fault_matrix_test.cc) and the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/cloud_fixture.h"

namespace nimbix::e2e {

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

inline const Fault kFaults[] = {
    {"Http404", R"("http_status":404)", Effect::kLost},
    {"Http503", R"("http_status":503)", Effect::kLost},
    {"Http302", R"("http_status":302)", Effect::kLost},
    {"PastTheTimeLimit", R"("delay_ms":1000)", Effect::kLost, Hold::kPastTheLimit},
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
// Renewal: the repeat within the same call after the service refused the confirmed key (a key
// exchange), for the query, the first chunk and the direct upload.
enum class Phase { kFirst, kLater, kRenewal };

inline const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kFirst:
      return "First";
    case Phase::kLater:
      return "Later";
    case Phase::kRenewal:
      return "Renewal";
  }
  return "";
}

struct Cell {
  Op op;
  Phase phase;
  Fault fault;
};

inline const char* OpName(Op op) {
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

inline const char* Endpoint(Op op) {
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
inline bool UnderConfirmedKey(const Cell& c) {
  if (c.phase == Phase::kRenewal) return false;
  return c.op == Op::kChunk || c.phase == Phase::kLater;
}

// The effect as the client meets it: a refused key is renewed only under version 11.
inline Effect EffectOf(const Cell& c) {
  if (c.fault.effect != Effect::kRefusedKey) return c.fault.effect;
  return UnderConfirmedKey(c) ? Effect::kHarmless : Effect::kLost;
}

inline std::vector<Cell> Cells(const std::vector<Op>& ops, const std::vector<Phase>& phases) {
  std::vector<Cell> cells;
  for (Op op : ops)
    for (Phase phase : phases)
      for (const Fault& f : kFaults) cells.push_back({op, phase, f});
  return cells;
}

inline void PrintTo(const Cell& c, std::ostream* os) {
  *os << OpName(c.op) << " " << PhaseName(c.phase) << " " << c.fault.name;
}

inline std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  const Cell& c = info.param;
  return std::string(OpName(c.op)) + "_" + PhaseName(c.phase) + "_" + c.fault.name;
}

// The fault objects to queue: for a later phase one that changes nothing lets the first reply
// of the endpoint through; for a renewal the service first forgets the key the client holds.
inline std::string FaultJson(const Cell& c) {
  const std::string endpoint = std::string(R"("endpoint":")") + Endpoint(c.op) + "\"";
  std::string faults = "{" + endpoint + "," + c.fault.json + "}";
  if (c.phase == Phase::kLater && (c.op == Op::kToken || c.op == Op::kChunk))
    faults = "{" + endpoint + R"(,"delay_ms":0},)" + faults;
  if (c.phase == Phase::kRenewal) faults = "{" + endpoint + R"(,"forget_keys":true},)" + faults;
  return "[" + faults + "]";
}

// What a cloud query reports: whether the reply's verdicts land in the items (the query then
// returns the item count, otherwise -1 and the items keep their results), and the error code
// the session holds afterwards, given the one it held before.
struct QueryOutcome {
  bool answered;
  int32_t error_code;
};

inline QueryOutcome QueryExpected(const Cell& c, int32_t error_before) {
  switch (EffectOf(c)) {
    case Effect::kErrorCode:
      return {true, 9};
    case Effect::kHarmless:
      return {true, 0};
    case Effect::kNoBody:
      return {false, 0};
    default:
      return {false, error_before};  // only a decoded reply sets it
  }
}

// The outputs of SoUploadDoUpload, and SoUploadGetErrorCode after it.
struct Outputs {
  int32_t result = 99, token = 99, wanted = 99, upload = 99, code = 99;
  int32_t last_error = 99;  // SoUploadGetErrorCode
};

inline ::std::ostream& operator<<(::std::ostream& os, const Outputs& o) {
  return os << "result " << o.result << ", token " << o.token << ", wanted " << o.wanted
            << ", upload " << o.upload << ", code " << o.code << ", last error " << o.last_error;
}

inline bool operator==(const Outputs& a, const Outputs& b) {
  return a.result == b.result && a.token == b.token && a.wanted == b.wanted &&
         a.upload == b.upload && a.code == b.code && a.last_error == b.last_error;
}

// What the outputs of SoUploadDoUpload read after the fault, and whether the service then holds
// the whole file (only ever after result 0).
inline Outputs Expected(const Cell& c, bool* complete) {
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

// Queues the cell's faults in cloud and runs call; a cell that kills the service does so once
// the faulted request has arrived (call's exchanges have limit_ms), reaps it and calls restart,
// which starts a new one on the same folder. Checks that the fault met the exchange the cell
// names.
template <typename Call, typename Restart>
void RunFaulted(test::CloudFixture* cloud, const Cell& c, int limit_ms, Call call,
                Restart restart) {
  const size_t log_start = cloud->ReadLog().size();
  ASSERT_TRUE(cloud->InjectFault(FaultJson(c)));
  // The cell's fault is the last one queued, so the last exchange that took one.
  const auto faulted = [&] {
    const std::vector<nlohmann::json> log = cloud->ReadLog();
    for (size_t at = log.size(); at > log_start; --at)
      if (log[at - 1].contains("fault")) return log[at - 1];
    return nlohmann::json();
  };
  nlohmann::json line;
  if (c.fault.hold != Hold::kKilled) {
    call();
    EXPECT_EQ(cloud->Status().value("pending_faults", -1), 0);
    line = faulted();
  } else {
    const auto start = std::chrono::steady_clock::now();
    std::thread caller(call);
    for (int i = 0; i < 1000; ++i) {
      line = faulted();
      if (line.is_object() && line["fault"].value("delay_ms", 0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(cloud->Kill());
    caller.join();
    // The kill ended the exchange, not its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit_ms / 2));
    (void)cloud->Stop();  // reaps the killed process; its status is not a clean exit
    restart();
  }
  ASSERT_TRUE(line.is_object()) << "no exchange took the fault";
  EXPECT_EQ(line.value("endpoint", ""), Endpoint(c.op)) << line;
  EXPECT_EQ(line.contains("packet") ? line["packet"].value("version", -1) : -1,
            UnderConfirmedKey(c) ? 11 : 6)
      << line;
}

}  // namespace nimbix::e2e
