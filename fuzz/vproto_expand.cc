// ExpandBlock over arbitrary bytes: declared length, then a zlib stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vproto/big_endian.h"
#include "vproto/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared lengths between 1 MiB and the limit only make every run allocate and clear that
  // much, which slows the search without reaching new code; the limit itself is a unit test.
  if (size >= 4) {
    const uint32_t declared = nimbix::GetBe32(data);
    if (declared > (1u << 20) && declared <= nimbix::kMaxExpandedLength) return 0;
  }
  std::vector<uint8_t> out;
  if (nimbix::ExpandBlock(data, size, &out) == 1) {
    // A success always holds the declared length plus the terminating zero.
    if (out.size() != size_t{nimbix::GetBe32(data)} + 1 || out.back() != 0) __builtin_trap();
  }
  return 0;
}
