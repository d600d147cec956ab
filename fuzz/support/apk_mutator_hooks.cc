// libFuzzer's mutation hooks for the APK targets: an input that reads as a zip archive is
// mutated and crossed as an archive (support/zip_mutator.h). Compiled into each APK target, since
// libFuzzer looks the hooks up weakly and a static library's copy would never be linked in.
#include <cstddef>
#include <cstdint>

#include "support/zip_mutator.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
  return nimbix::fuzz::MutateApk(data, size, max_size, seed);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned seed) {
  return nimbix::fuzz::CrossOverApks(data1, size1, data2, size2, out, max_out_size, seed);
}
