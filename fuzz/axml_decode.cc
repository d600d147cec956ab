// The compiled XML decoder and printer on arbitrary bytes: an error or a document, never a
// crash, an out-of-bounds read or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "axml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbix::apkinsight::AxmlDocument document;
  std::string error;
  if (!nimbix::apkinsight::DecodeAxml(data, size, &document, &error)) {
    if (error.empty()) __builtin_trap();  // every failure names its cause
    return 0;
  }
  std::ostringstream out;
  nimbix::apkinsight::PrintAxml(document, out, &error);
  return 0;
}
