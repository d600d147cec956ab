// UnpackExchange over arbitrary replies, against a key store of the fuzzer's own. The first
// byte picks the shape: odd, the rest is the reply as it arrives; even, the rest is a 16-byte
// header and a plain body enciphered under the exchange's fresh key first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/random.h"
#include "util/simple_buffer.h"
#include "vproto/aes_ecb.h"
#include "vproto/big_endian.h"
#include "vproto/compression.h"
#include "vproto/key_exchange.h"

namespace {

// Repeatable "random" bytes, so that a finding replays.
bool CountingRandom(void* buffer, size_t n) {
  static uint8_t next = 0;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < n; ++i) p[i] = next++;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  nimbix::platform::SetRandomSourceForTesting(&CountingRandom);
  nimbix::KeyStore store([] { return int64_t{1700000000}; });
  nimbix::KeyExchange exchange(static_cast<int>((data[0] >> 1) % 3), store);
  std::vector<uint8_t> reply;
  if (data[0] & 1) {
    reply.assign(data + 1, data + size);
  } else {
    if (size < 17) return 0;
    // Huge declared lengths only make each run allocate and clear that much (see
    // vproto_expand.cc); the limit itself is a unit test.
    if ((data[4] & 0x0F) != 0 && size >= 21) {
      const uint32_t declared = nimbix::GetBe32(data + 17);
      if (declared > (1u << 20) && declared <= nimbix::kMaxExpandedLength) return 0;
    }
    const size_t body = size - 17;
    reply.assign(data + 1, data + 17);
    reply.resize(16 + nimbix::CipherLength(body));
    if (!nimbix::AesEcbEncrypt(exchange.key().key, data + 17, body, reply.data() + 16)) return 0;
  }
  nimbix::CSimpleBuffer in;
  in.Attach(reply.data(), static_cast<uint32_t>(reply.size()));
  std::vector<uint8_t> out = {0xAA};
  const int ok = nimbix::UnpackExchange(&exchange, in, &out);
  if (ok == 0 && (out.size() != 1 || out[0] != 0xAA || !exchange.fresh())) __builtin_trap();
  // A prefix may take the terminating zero too, so a success may append nothing.
  if (ok == 1 && (out[0] != 0xAA || (out.size() > 1 && out.back() != 0))) __builtin_trap();
  if (ok == 1 && !exchange.fresh()) {
    nimbix::SessionKey key;
    bool fresh = true;
    if (store.GetKey(exchange.slot(), &key, &fresh) != 1 || fresh ||
        std::memcmp(key.key, exchange.key().key, 16) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
