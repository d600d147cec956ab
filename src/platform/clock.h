// Clocks and file times.
#pragma once

#include <cstdint>
#include <string>

namespace nimbix::platform {

// Milliseconds of a monotonic clock, wrapping at 2^32 (GetTickCount on Windows, which moves in
// steps of the system timer, 10 to 16 ms). Only differences between two readings mean
// anything.
uint32_t TickCountMs() noexcept;

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t UnixSeconds() noexcept;

// Suspends the calling thread for at least ms milliseconds.
void SleepMs(uint32_t ms) noexcept;

// A broken-down local time.
struct LocalTime {
  int year = 0;    // full year, e.g. 2024
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60 (a leap second)
};

// The last-write time of the file or folder at a native (UTF-8) path, following symbolic
// links, converted to the local time zone. False when the file cannot be found.
[[nodiscard]] bool FileLastWriteLocalTime(const std::string& path, LocalTime* out) noexcept;

// Packs a local time as the zip format's DOS date and time: the date in the high 16 bits
// (year - 1980 in bits 15-9, month 8-5, day 4-0), the time in the low 16 bits (hour 15-11,
// minute 10-5, seconds / 2 in 4-0). False for a time outside 1980 to 2107 or a field out of
// range; *out is then unchanged.
[[nodiscard]] bool ToDosDateTime(const LocalTime& time, uint32_t* out) noexcept;

// FileLastWriteLocalTime followed by ToDosDateTime.
[[nodiscard]] bool FileDosDateTime(const std::string& path, uint32_t* out) noexcept;

}  // namespace nimbix::platform
