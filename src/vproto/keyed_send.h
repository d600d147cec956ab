// The send on a key slot that the query session and the upload family share: a version-11
// packet under the slot's confirmed key, the key exchange while the slot is fresh, and one
// repeat after the service refused the key (status 3). The caller posts the packet (a plain
// post, or a form whose files travel under the same key) and decides where a cancel stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/key_store.h"
#include "vproto/session_key.h"

namespace nimbix {

// The places where a keyed send asks its caller whether to stop.
enum class KeyedSendPoint {
  kKeyTaken,        // the slot's key was taken, before an attempt packs
  kExchangePacked,  // an exchange is packed, before its post
  kExchangePosted,  // an exchange's reply came back, before it is opened
  kRefused,         // the service refused the key, before the slot is renewed
  kRenewed,         // the slot was renewed, before the repeat
};

struct KeyedPoster {
  // Posts packet, packed under key (the exchange's fresh key or a confirmed one), and lends
  // the reply in *reply. False when nothing usable came back.
  std::function<bool(const SessionKey& key, const CSimpleBuffer& packet, CSimpleBuffer* reply)>
      post;
  // True stops the send at point (it then fails). Empty: the send never stops.
  std::function<bool(KeyedSendPoint point)> stop;
};

// Sends payload on slot of store and replaces *reply by the reply payload plus one zero byte.
// A fresh slot runs the key exchange, unless another sender confirms the slot before the
// exchange packs: the packet then goes under that key. A confirmed slot sends version 11.
// After status 3 the slot is renewed (a key confirmed since the refusal arrived is kept, one
// confirmed before is not) and the whole send is made once more. True when a reply was
// opened; *reply is untouched otherwise.
[[nodiscard]] bool KeyedSend(KeyStore& store, int slot, const std::vector<uint8_t>& payload,
                             const KeyedPoster& poster, std::vector<uint8_t>* reply);

}  // namespace nimbix
