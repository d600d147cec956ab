// The session key exchange in version-6 packets. The request carries a fresh key wrapped for
// one of the service's public keys (crypto_box: Curve25519, XSalsa20, Poly1305) and the
// payload enciphered with that key; the reply, enciphered with the same key, may carry the
// key the service assigns for version-11 packets, which is then confirmed in the key store.
#pragma once

#include <cstdint>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/key_store.h"
#include "vproto/session_key.h"

namespace nimbix {

constexpr uint8_t kV6RequestHeaderLength = 14;
constexpr uint8_t kV6ReplyHeaderLength = 16;
constexpr uint8_t kV6Version = 6;
constexpr uint8_t kKeyWrapMethodBox = 4;
constexpr size_t kWrappedKeyLength = 64;  // authenticator 16, enciphered key 16, public key 32

// What the key wrap needs from the deployment: the service public keys (slot 0 key 1,
// slot 0 key 2, slot 1 key, slot 2 key) and the nonce, whose bytes are the 24 characters of
// the configured nonce text.
struct KeyWrapSettings {
  uint8_t service_keys[4][32];
  uint8_t nonce[24];
};

// The settings compiled into this build (settings/deployment.h).
const KeyWrapSettings& DeploymentKeyWrap();

// One exchange on one slot: takes the slot's key as GetKey hands it out at construction.
class KeyExchange {
 public:
  explicit KeyExchange(int slot, KeyStore& store = ProcessKeyStore(),
                       const KeyWrapSettings& wrap = DeploymentKeyWrap());

  int slot() const { return slot_; }
  // The key the exchange runs with: the fresh key, or after a reply that assigned one, the
  // confirmed key.
  const SessionKey& key() const { return key_; }
  bool fresh() const { return fresh_; }
  // False when the slot could not be read: key() is then no key at all.
  bool has_key() const { return has_key_; }
  uint8_t wrap_method() const { return wrap_method_; }
  uint8_t requested_cipher_type() const { return requested_cipher_type_; }

 private:
  friend int PackExchange(KeyExchange* exchange, const uint8_t* payload, uint32_t len,
                          CSimpleBuffer* out);
  friend int UnpackExchange(KeyExchange* exchange, const CSimpleBuffer& reply,
                            std::vector<uint8_t>* out);

  int slot_;
  KeyStore& store_;
  const KeyWrapSettings& wrap_;
  uint8_t wrap_method_ = kKeyWrapMethodBox;
  uint8_t requested_cipher_type_ = kCipherAes128Ecb;
  SessionKey key_;
  bool fresh_ = false;  // stays false when the slot could not be read
  bool has_key_ = false;
};

// Packs a version-6 request into *out: 14-byte header, the 64-byte wrapped-key block and the
// payload compressed and enciphered with the fresh key. 0 when the exchange's key is not fresh,
// the wrap method is not 4, the random generator or the wrap fails, or packing fails.
[[nodiscard]] int PackExchange(KeyExchange* exchange, const uint8_t* payload, uint32_t len,
                               CSimpleBuffer* out);

// Accepts a version-6 reply (header length 16, version 6, status 0, matching CRC-32, a key
// prefix that lies wholly inside the data the service sent) and appends the message behind
// its key prefix, plus one zero byte, to *out. A 16-byte key
// prefix is confirmed in the exchange's slot (identifier and lifetime from the header) and
// becomes the exchange's key. 0 on any failure, with *out and the key store unchanged.
[[nodiscard]] int UnpackExchange(KeyExchange* exchange, const CSimpleBuffer& reply,
                                 std::vector<uint8_t>* out);

}  // namespace nimbix
