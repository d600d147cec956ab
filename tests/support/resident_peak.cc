/*
 * Reads the kernel's memory figures for this process, once at construction and again for each
 * Growth() call.
 */
#include "support/resident_peak.h"

#include <fstream>
#include <string>

namespace nimbix::test {
namespace {

// A "Name:   1234 kB" line of /proc/self/status in bytes; 0 when there is none.
uint64_t StatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      // stoull skips the blanks and stops at " kB", so 1234 kB gives 1263616.
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

ResidentPeak::ResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Closing sends the buffered "5" to the kernel before the sizes are read.
  clear.close();
  start_ = StatusBytes("VmRSS");
  supported_ = clear.good() && start_ != 0 && StatusBytes("VmHWM") != 0;
}

uint64_t ResidentPeak::Growth() const {
  const uint64_t peak = StatusBytes("VmHWM");
  // Avoids unsigned wrap-around when the peak is below the start.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace nimbix::test
