// The request log: one JSON object per line and exchange, appended and flushed at once so that
// a reader (a test fixture) always sees whole lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace nimbix::cloud {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Opens the file for appending; an empty path keeps the log off. False when it cannot be opened.
  bool Open(const std::string& path);
  // Adds the sequence number and time and writes the line; does nothing while the log is off.
  void Write(nlohmann::json entry);

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  uint64_t sequence_ = 0;
};

}  // namespace nimbix::cloud
