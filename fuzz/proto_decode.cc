// Decodes arbitrary bytes as a reply envelope, as the client does with every reply body, and
// encodes what decoded again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7fffffff) return 0;
  mobile::info::Response response;
  if (nimbix::DecodeEnvelope(&response, data, static_cast<int32_t>(size))) {
    std::vector<uint8_t> again;
    // Encoding only has to survive what decoded; an empty message is refused, rightly.
    (void)nimbix::EncodeMessage(response, &again);
  }
  return 0;
}
