// Faults scripted for the next replies, queued through the control endpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nimbix::cloud {

struct Fault {
  std::string endpoint;     // "query", "token", "upload", "direct"; empty: any endpoint
  int count = 1;            // replies this fault applies to
  int http_status = 0;      // non-zero: the HTTP status of the reply
  int delay_ms = 0;         // wait before answering
  bool empty_body = false;  // answer with no bytes at all
  int garbage_bytes = 0;    // answer this many random bytes instead of a packet
  int status_nibble =
      -1;  // 0..15: status of the reply packet (v11 flags high nibble, v6 status byte)
  bool bad_crc = false;                 // flip the reply's CRC field
  std::optional<int32_t> error_code;    // ResponseHeader.error_code to answer with
  std::optional<uint32_t> chunk_index;  // chunk_index of every token answer record
  bool no_body = false;                 // the Response carries its header only
  bool missing_field = false;           // a required field of the Response is left out
  bool forget_keys = false;             // forget every assigned key before handling the request

  nlohmann::json ToJson() const;
};

// Reads one fault object; false with *error set for an unknown member or a bad value.
bool ParseFault(const nlohmann::json& j, Fault* fault, std::string* error);

class FaultPlan {
 public:
  void Add(std::vector<Fault> faults);
  // The first queued fault that applies to this endpoint, used up by one reply.
  std::optional<Fault> Take(const std::string& endpoint);
  void Clear();
  std::vector<Fault> Pending();

 private:
  std::mutex mutex_;
  std::deque<Fault> queue_;
};

}  // namespace nimbix::cloud
