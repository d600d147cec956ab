#include "platform/clock.h"

namespace nimbix::platform {

bool ToDosDateTime(const LocalTime& time, uint32_t* out) noexcept {
  if (time.year < 1980 || time.year > 2107 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > 31 || time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 ||
      time.second < 0 || time.second > 60) {
    return false;
  }
  // A leap second has no DOS form; it is kept as the last second of its minute.
  int second = time.second == 60 ? 59 : time.second;
  uint32_t date = static_cast<uint32_t>(((time.year - 1980) << 9) | (time.month << 5) | time.day);
  uint32_t clock = static_cast<uint32_t>((time.hour << 11) | (time.minute << 5) | (second / 2));
  *out = (date << 16) | clock;
  return true;
}

bool FileDosDateTime(const std::string& path, uint32_t* out) noexcept {
  LocalTime local;
  return FileLastWriteLocalTime(path, &local) && ToDosDateTime(local, out);
}

}  // namespace nimbix::platform
