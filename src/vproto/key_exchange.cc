#include "vproto/key_exchange.h"

#include <sodium.h>

#include <cstring>
#include <new>

#include "platform/random.h"
#include "settings/deployment.h"
#include "vproto/big_endian.h"
#include "vproto/crc32.h"
#include "vproto/packet_body.h"

namespace nimbix {
namespace {

static_assert(sizeof(settings::kKeyWrapNonce) == crypto_box_NONCEBYTES + 1,
              "the nonce text has one character per nonce byte");
static_assert(kWrappedKeyLength ==
                  crypto_box_MACBYTES + sizeof(SessionKey{}.key) + crypto_box_PUBLICKEYBYTES,
              "wrapped-key block layout");

KeyWrapSettings MakeDeploymentKeyWrap() {
  KeyWrapSettings wrap;
  std::memcpy(wrap.service_keys, settings::kServicePublicKeys, sizeof wrap.service_keys);
  std::memcpy(wrap.nonce, settings::kKeyWrapNonce, sizeof wrap.nonce);
  return wrap;
}

// The slot's list of service keys within KeyWrapSettings::service_keys.
void SlotKeys(int slot, int* first, int* count) {
  static const int kFirst[KeyStore::kSlotCount] = {0, 2, 3};
  static const int kCount[KeyStore::kSlotCount] = {2, 1, 1};
  *first = kFirst[slot];
  *count = kCount[slot];
}

// Wraps key for service_key into block (64 bytes): the combined box (authenticator, then the
// enciphered key) under a new ephemeral key pair, then the ephemeral public key.
[[nodiscard]] bool WrapKey(const uint8_t* key, const uint8_t* service_key, const uint8_t* nonce,
                           uint8_t* block) {
  if (sodium_init() < 0) return false;
  uint8_t secret[crypto_box_SECRETKEYBYTES];
  uint8_t* public_key = block + crypto_box_MACBYTES + 16;
  bool ok = platform::SecureRandom(secret, sizeof secret) &&
            crypto_scalarmult_base(public_key, secret) == 0 &&
            crypto_box_easy(block, key, 16, nonce, service_key, secret) == 0;
  sodium_memzero(secret, sizeof secret);
  return ok;
}

}  // namespace

const KeyWrapSettings& DeploymentKeyWrap() {
  static const KeyWrapSettings wrap = MakeDeploymentKeyWrap();
  return wrap;
}

KeyExchange::KeyExchange(int slot, KeyStore& store, const KeyWrapSettings& wrap)
    : slot_(slot), store_(store), wrap_(wrap) {
  bool fresh = false;
  if (store_.GetKey(slot, &key_, &fresh)) {
    fresh_ = fresh;
    has_key_ = true;
  }
}

int PackExchange(KeyExchange* exchange, const uint8_t* payload, uint32_t len, CSimpleBuffer* out) {
  if (!exchange->fresh_ || exchange->wrap_method_ != kKeyWrapMethodBox) return 0;
  if (payload == nullptr && len > 0) return 0;
  int first = 0;
  int count = 0;
  SlotKeys(exchange->slot_, &first, &count);
  int index = 0;
  if (count > 1) {
    uint8_t pick = 0;
    if (!platform::SecureRandom(&pick, 1)) return 0;
    index = pick % count;
  }
  uint8_t block[kWrappedKeyLength];
  if (!WrapKey(exchange->key_.key, exchange->wrap_.service_keys[first + index],
               exchange->wrap_.nonce, block)) {
    return 0;
  }
  const size_t prefix = kV6RequestHeaderLength + kWrappedKeyLength;
  if (!SealBody(payload, len, exchange->key_, prefix, out)) return 0;
  uint8_t* packet = out->data();
  packet[0] = kV6RequestHeaderLength;
  packet[1] = kV6Version;
  packet[2] = static_cast<uint8_t>(exchange->key_.cipher_type << 4 | exchange->wrap_method_);
  packet[3] = static_cast<uint8_t>(exchange->requested_cipher_type_ << 4 | 0x01);
  packet[4] = static_cast<uint8_t>(index + 1);
  packet[5] = kWrappedKeyLength / 8;
  PutBe32(packet + 6, Crc32(payload, len));
  std::memset(packet + 10, 0, 4);
  std::memcpy(packet + kV6RequestHeaderLength, block, sizeof block);
  return 1;
}

int UnpackExchange(KeyExchange* exchange, const CSimpleBuffer& reply, std::vector<uint8_t>* out) {
  if (exchange->slot_ < 0 || exchange->slot_ >= KeyStore::kSlotCount) return 0;
  const uint8_t* packet = reply.data();
  if (reply.size() < kV6ReplyHeaderLength || packet[0] != kV6ReplyHeaderLength ||
      packet[1] != kV6Version || packet[2] != 0) {
    return 0;
  }
  std::vector<uint8_t> data;
  if (!OpenBody(packet + kV6ReplyHeaderLength, reply.size() - kV6ReplyHeaderLength, exchange->key_,
                (packet[3] & 0x0F) != 0, &data)) {
    return 0;
  }
  // data ends with the zero byte OpenBody appends; the service sent the bytes before it.
  const size_t sent = data.size() - 1;
  if (Crc32(data.data(), sent) != GetBe32(packet + 4)) return 0;
  const size_t prefix = packet[11];
  // A prefix reaching into the appended zero would make that zero part of a key.
  if (sent < prefix) return 0;
  // The prefix is the assigned key: it lives on in the key store only, not in freed memory.
  struct WipePrefix {
    std::vector<uint8_t>& data;
    size_t length;
    ~WipePrefix() { sodium_memzero(data.data(), length); }
  } wipe{data, prefix};
  try {
    out->insert(out->end(), data.begin() + prefix, data.end());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (prefix == sizeof exchange->key_.key) {
    SessionKey assigned;
    assigned.key_id = GetBe16(packet + 12);
    assigned.cipher_type = exchange->requested_cipher_type_;
    std::memcpy(assigned.key, data.data(), sizeof assigned.key);
    assigned.lifetime_minutes = GetBe16(packet + 14);
    // The slot was checked on entry, and a bad slot is the only way ConfirmKey fails.
    (void)exchange->store_.ConfirmKey(exchange->slot_, assigned, exchange->store_.Now());
    exchange->key_ = assigned;
    exchange->fresh_ = false;
  }
  return 1;
}

}  // namespace nimbix
