// V11::Unpack over arbitrary replies. The first byte picks the shape: odd, the rest is the
// reply as it arrives; even, the rest is a 12-byte header and a plain body that is enciphered
// under the fuzzer's key first, so that decompression and the CRC check are reached too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/aes_ecb.h"
#include "vproto/big_endian.h"
#include "vproto/compression.h"
#include "vproto/v11.h"

namespace {

nimbix::SessionKey FuzzKey() {
  nimbix::SessionKey key;
  key.key_id = 0x0102;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(0x30 + i);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const nimbix::SessionKey key = FuzzKey();
  std::vector<uint8_t> reply;
  if (data[0] & 1) {
    reply.assign(data + 1, data + size);
  } else {
    if (size < 13) return 0;
    // Huge declared lengths only make each run allocate and clear that much (see
    // vproto_expand.cc); the limit itself is a unit test.
    if ((data[3] & 0x0F) != 0 && size >= 17) {
      const uint32_t declared = nimbix::GetBe32(data + 13);
      if (declared > (1u << 20) && declared <= nimbix::kMaxExpandedLength) return 0;
    }
    const size_t body = size - 13;
    reply.assign(data + 1, data + 13);
    reply.resize(12 + nimbix::CipherLength(body));
    if (!nimbix::AesEcbEncrypt(key.key, data + 13, body, reply.data() + 12)) return 0;
  }
  nimbix::CSimpleBuffer in;
  in.Attach(reply.data(), static_cast<uint32_t>(reply.size()));
  std::vector<uint8_t> out = {0xAA};
  int new_key = 0;
  nimbix::V11 codec;
  const int ok = codec.Unpack(in, &out, key, &new_key);
  if (ok == 1 && (new_key != 0 || out.empty() || out.back() != 0)) __builtin_trap();
  if (ok == 0 && (out.size() != 1 || out[0] != 0xAA)) __builtin_trap();
  return 0;
}
