// Handles of files opened for their attributes only (internal to src/platform).
#pragma once

#include <windows.h>

#include <string>

namespace nimbix::platform {

// Opens what a native path names, a file or a folder, symbolic links followed, for reading
// its attributes only: every sharing mode is allowed, so an open file is no obstacle.
// INVALID_HANDLE_VALUE on failure.
HANDLE OpenForAttributes(const std::string& path) noexcept;

// Closes a handle when the scope ends.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
inline uint64_t FileTimeTicks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// FILETIME ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace nimbix::platform
