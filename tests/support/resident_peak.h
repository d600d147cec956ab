// The peak resident memory of the test process from a point on, for tests that bound what an
// operation holds at once. Linux only (the kernel's high-water mark, reset through
// /proc/self/clear_refs); elsewhere supported() is false and the test skips.
#pragma once

#include <cstdint>

namespace nimbix::test {

class ResidentPeak {
 public:
  // Resets the high-water mark to the resident size now and notes that size.
  ResidentPeak();
  bool supported() const { return supported_; }
  // Bytes by which the peak has risen above the resident size at construction.
  uint64_t Growth() const;

 private:
  bool supported_ = false;
  uint64_t start_ = 0;
};

}  // namespace nimbix::test
