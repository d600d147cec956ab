// Fuzzes `verdicts import`: any bytes as the CSV file. What is read writes back as CSV that
// reads to the same records, and the records store in one transaction with one row per kind
// and digest.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/cloud_database.h"
#include "store/verdict_csv.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string AsCsv(const std::vector<nimbix::cloud::Verdict>& verdicts) {
  std::ostringstream out;
  nimbix::cloud::WriteVerdictCsv(out, verdicts);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbix::cloud;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<Verdict> verdicts;
  std::string error;
  if (!ReadVerdictCsv(in, &verdicts, &error)) {
    Check(verdicts.empty() && !error.empty());
    return 0;
  }
  const std::string written = AsCsv(verdicts);
  std::istringstream again_in(written);
  std::vector<Verdict> again;
  Check(ReadVerdictCsv(again_in, &again, &error));
  Check(AsCsv(again) == written);

  // Stored in a database of its own: one row per kind and digest, the last record winning.
  CloudDatabase db;
  Check(db.Open(":memory:", &error));
  Check(db.PutVerdicts(verdicts, &error));
  std::map<std::pair<std::string, std::string>, Verdict> expected;
  for (const Verdict& v : verdicts) expected[{DigestKindName(v.kind), v.digest_hex}] = v;
  std::vector<Verdict> in_order;
  for (const auto& [key, v] : expected) in_order.push_back(v);
  Check(AsCsv(db.ListVerdicts()) == AsCsv(in_order));
  return 0;
}
