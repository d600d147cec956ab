/*
 * Turns each entry into one JSON line and appends it to a file, with numbering and writing under
 * one lock so that sequence numbers rise in file order.
 */
#include "log/request_log.h"

#include <chrono>
#include <ctime>

namespace nimbix::cloud {

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

bool RequestLog::Open(const std::string& path) {
  if (path.empty()) return true;
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void RequestLog::Write(nlohmann::json entry) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one clock reading so they agree: 1700000000123 gives
  // 1700000000 and ".123Z".
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  // The counter starts at 1 for each RequestLog object, even when the file already holds lines; a
  // "seq" or "time" in the entry is overwritten.
  entry["seq"] = ++sequence_;
  entry["time"] = stamp;
  // Bytes from the wire may be any text; replace what is not UTF-8 rather than fail.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace nimbix::cloud
