// Fuzzes the control endpoint's fault scripts: any text as the JSON body of POST
// /control/faults. A fault that is taken stays within its members' ranges, reads back from its
// own JSON as the same fault, and shapes a reply without harm.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faults/fault_apply.h"
#include "faults/fault_plan.h"

namespace {

using nimbix::cloud::Fault;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckFault(const Fault& f) {
  Check(f.count >= 1);
  Check(f.http_status == 0 || (f.http_status >= 100 && f.http_status <= 599));
  Check(f.delay_ms >= 0 && f.delay_ms <= 600000);
  Check(f.garbage_bytes >= 0 && f.garbage_bytes <= (1 << 20));
  Check(f.status_nibble >= -1 && f.status_nibble <= 15);
  Fault again;
  std::string error;
  Check(nimbix::cloud::ParseFault(f.ToJson(), &again, &error));
  Check(again.ToJson() == f.ToJson());
  std::string body = "a reply packet";
  int status = 200;
  int delay = 0;
  nimbix::cloud::ApplyReplyFaults(f, &body, &status, &delay);
  Check(status >= 100 && status <= 599);
  Check(delay == f.delay_ms);
  // An empty body wins over garbage.
  const size_t expected = f.empty_body          ? 0
                          : f.garbage_bytes > 0 ? static_cast<size_t>(f.garbage_bytes)
                                                : sizeof "a reply packet" - 1;
  Check(body.size() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the control endpoint reads its body: one object or an array of them.
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  if (!j.is_array()) j = nlohmann::json::array({j});
  nimbix::cloud::FaultPlan plan;
  std::vector<Fault> faults;
  for (const auto& item : j) {
    Fault f;
    std::string error;
    if (!nimbix::cloud::ParseFault(item, &f, &error)) {
      Check(!error.empty());
      return 0;
    }
    CheckFault(f);
    faults.push_back(f);
  }
  plan.Add(faults);
  Check(plan.Pending().size() == faults.size());
  return 0;
}
