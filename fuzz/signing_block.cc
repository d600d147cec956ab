// The APK Signing Block reader on arbitrary bytes, alone and as the block before an empty
// central directory: an error naming its cause or a list of signers, never a crash, an
// out-of-bounds read or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signing_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbix::apkinsight;
  std::vector<ApkSigner> signers;
  std::string error;
  if (!ParseSigningBlock(data, size, &signers, &error) && error.empty()) __builtin_trap();
  // The bytes, then an end record whose central directory (empty) starts right after them.
  std::string apk(reinterpret_cast<const char*>(data), size);
  const uint32_t offset = static_cast<uint32_t>(size);
  apk += std::string("PK\x05\x06", 4) + std::string(12, '\0');
  for (int i = 0; i < 4; ++i) apk += static_cast<char>(offset >> (8 * i));
  apk += std::string(2, '\0');
  MemorySource source(reinterpret_cast<const uint8_t*>(apk.data()), apk.size());
  if (!ReadApkSigners(source, &signers, &error) && error.empty()) __builtin_trap();
  return 0;
}
