/*
 * Wraps the Win32 clock and sleep calls. A file's write time goes from FILETIME to UTC to local
 * calendar fields, and the output is filled only once each step has succeeded.
 */
#include "platform/clock.h"

#include <windows.h>

#include "platform/win32/handle.h"

namespace nimbix::platform {

uint32_t TickCountMs() noexcept {
  // Wraps to 0 after 2^32 ms, about 49.7 days, so intervals need unsigned subtraction.
  return GetTickCount();
}

int64_t UnixSeconds() noexcept {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Ticks are 100 ns long, ten million to the second; the fraction is dropped.
  return static_cast<int64_t>((FileTimeTicks(now) - kUnixEpochTicks) / 10000000u);
}

void SleepMs(uint32_t ms) noexcept {
  Sleep(ms);
}

bool FileLastWriteLocalTime(const std::string& path, LocalTime* out) noexcept {
  ScopedHandle file(OpenForAttributes(path));
  FILETIME written;
  if (!file.valid() || !GetFileTime(file.get(), nullptr, nullptr, &written)) return false;
  // The time zone's rule for that date (daylight saving included), not today's offset.
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&written, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return false;
  }
  out->year = local.wYear;
  out->month = local.wMonth;
  out->day = local.wDay;
  out->hour = local.wHour;
  out->minute = local.wMinute;
  out->second = local.wSecond;
  return true;
}

}  // namespace nimbix::platform
