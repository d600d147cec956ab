/*
 * Reads the monotonic and wall clocks, sleeps, and turns a file's modification time into local
 * calendar fields.
 */
#include "platform/clock.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

namespace nimbix::platform {

uint32_t TickCountMs() noexcept {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps to 0 after 4294967295 ms (about 49.7 days); unsigned
  // subtraction still gives the elapsed time across one wrap.
  return static_cast<uint32_t>(ms);
}

int64_t UnixSeconds() noexcept {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

void SleepMs(uint32_t ms) noexcept {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the unslept time back in left, so after a signal only the remainder is slept.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool FileLastWriteLocalTime(const std::string& path, LocalTime* out) noexcept {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  time_t when = st.st_mtime;
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return false;
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  return true;
}

}  // namespace nimbix::platform
