// ExpandBlock over arbitrary bytes: declared length, then a zlib stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vproto/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (nimbix::ExpandBlock(data, size, &out) == 1) {
    // A success always holds the declared length plus the terminating zero.
    if (out.empty() || out.back() != 0) __builtin_trap();
  }
  return 0;
}
