/*
 * Turns JSON fault objects into Fault values and hands them out to replies one at a time.
 * ParseFault checks each member against its type and range, Add queues the results, and Take uses
 * them up in queue order for the endpoint being answered. The queue is shared by the server
 * threads, so each FaultPlan method holds the mutex for its whole run. ToJson writes a fault back
 * in the form that ParseFault reads.
 */
#include "faults/fault_plan.h"

#include <cstdint>
#include <set>

namespace nimbix::cloud {

namespace {

// The empty name is accepted as well and matches any endpoint in Take.
const std::set<std::string> kEndpoints = {"", "query", "token", "upload", "direct"};

template <typename T>
bool Read(const nlohmann::json& v, T* out) {
  try {
    *out = v.get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Reads an integer member within lo..hi. The value is compared before it is narrowed: get<int>()
// of 4294967297 would give 1. Out of range, *error names the range.
template <typename T>
bool ReadInRange(const std::string& key, const nlohmann::json& v, int64_t lo, int64_t hi, T* out,
                 std::string* error) {
  // Booleans, strings and floating-point numbers such as 5.0 stop here, before a conversion could
  // round or reinterpret them.
  if (!v.is_number_integer()) {
    *error = "bad value for fault member \"" + key + "\": an integer is expected";
    return false;
  }
  // A non-negative value is held as unsigned, which may be beyond int64_t.
  const bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(hi) &&
                                                     static_cast<int64_t>(v.get<uint64_t>()) >= lo
                                               : v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
  if (!in_range) {
    *error = "bad value for fault member \"" + key + "\": " + v.dump() + " is outside " +
             std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  *out = static_cast<T>(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>())
                                               : v.get<int64_t>());
  return true;
}

}  // namespace

// Members at their defaults are left out. This matters for http_status, where ParseFault would
// refuse the 0 that stands for unset.
nlohmann::json Fault::ToJson() const {
  nlohmann::json j;
  if (!endpoint.empty()) j["endpoint"] = endpoint;
  j["count"] = count;
  if (http_status) j["http_status"] = http_status;
  if (delay_ms) j["delay_ms"] = delay_ms;
  if (empty_body) j["empty_body"] = true;
  if (garbage_bytes) j["garbage_bytes"] = garbage_bytes;
  // Compared with 0 rather than tested for truth, because 0 is a real status and -1 means unset.
  if (status_nibble >= 0) j["status_nibble"] = status_nibble;
  if (bad_crc) j["bad_crc"] = true;
  if (error_code) j["error_code"] = *error_code;
  if (chunk_index) j["chunk_index"] = *chunk_index;
  if (no_body) j["no_body"] = true;
  if (missing_field) j["missing_field"] = true;
  if (forget_keys) j["forget_keys"] = true;
  return j;
}

bool ParseFault(const nlohmann::json& j, Fault* fault, std::string* error) {
  if (!j.is_object()) {
    *error = "a fault is a JSON object";
    return false;
  }
  // Members are gathered in a local fault, so *fault is untouched when a later member is refused.
  Fault f;
  for (const auto& [key, value] : j.items()) {
    bool ok = true;
    if (key == "endpoint") {
      ok = value.is_string() && Read(value, &f.endpoint) && kEndpoints.count(f.endpoint);
    } else if (key == "count") {
      // ReadInRange has already written the more precise error, hence the direct return instead of
      // the shared message below.
      if (!ReadInRange(key, value, 1, INT32_MAX, &f.count, error)) return false;
    } else if (key == "http_status") {
      if (!ReadInRange(key, value, 100, 599, &f.http_status, error)) return false;
    } else if (key == "delay_ms") {
      if (!ReadInRange(key, value, 0, 600000, &f.delay_ms, error)) return false;
    } else if (key == "garbage_bytes") {
      if (!ReadInRange(key, value, 0, 1 << 20, &f.garbage_bytes, error)) return false;
    } else if (key == "status_nibble") {
      if (!ReadInRange(key, value, 0, 15, &f.status_nibble, error)) return false;
    } else if (key == "error_code") {
      // Read through a plain integer because the member is optional; an explicit 0 then still
      // counts as set.
      int32_t code = 0;
      if (!ReadInRange(key, value, INT32_MIN, INT32_MAX, &code, error)) return false;
      f.error_code = code;
    } else if (key == "chunk_index") {
      uint32_t index = 0;
      if (!ReadInRange(key, value, 0, UINT32_MAX, &index, error)) return false;
      f.chunk_index = index;
    } else {
      // The remaining members are all booleans, so the key selects the field to write and null
      // marks an unknown name.
      bool* flag = key == "empty_body"      ? &f.empty_body
                   : key == "bad_crc"       ? &f.bad_crc
                   : key == "no_body"       ? &f.no_body
                   : key == "missing_field" ? &f.missing_field
                   : key == "forget_keys"   ? &f.forget_keys
                                            : nullptr;
      if (!flag) {
        *error = "unknown fault member \"" + key + "\"";
        return false;
      }
      ok = value.is_boolean() && Read(value, flag);
    }
    if (!ok) {
      *error = "bad value for fault member \"" + key + "\"";
      return false;
    }
  }
  *fault = f;
  return true;
}

void FaultPlan::Add(std::vector<Fault> faults) {
  // One lock covers the whole batch, so its faults stay adjacent in the queue.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& f : faults) queue_.push_back(std::move(f));
}

std::optional<Fault> FaultPlan::Take(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // A fault for another endpoint is skipped and keeps its place for a later request.
    if (!it->endpoint.empty() && it->endpoint != endpoint) continue;
    Fault f = *it;
    // The copy stands for one reply. A queued fault with count 3 stays in place with 2 left, and
    // it is erased when the count reaches 0.
    f.count = 1;
    if (--it->count <= 0) queue_.erase(it);
    return f;
  }
  return std::nullopt;
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

std::vector<Fault> FaultPlan::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a snapshot; later calls to Add or Take do not show in it.
  return {queue_.begin(), queue_.end()};
}

}  // namespace nimbix::cloud
