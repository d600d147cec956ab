#include "vproto/keyed_send.h"

#include <limits>
#include <utility>

#include "vproto/key_exchange.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

class Sender {
 public:
  Sender(KeyStore& store, int slot, const std::vector<uint8_t>& payload, const KeyedPoster& poster)
      : store_(store), slot_(slot), payload_(payload), poster_(poster) {}

  // One attempt: the exchange while the slot is fresh, version 11 otherwise. *refused is set
  // when a version-11 reply refused the key.
  bool Attempt(std::vector<uint8_t>* reply, bool* refused) {
    *refused = false;
    SessionKey key;
    bool fresh = false;
    if (store_.GetKey(slot_, &key, &fresh) == 0) return false;
    if (Stop(KeyedSendPoint::kKeyTaken)) return false;
    if (fresh) return Exchange(reply, refused);
    return Under(key, reply, refused);
  }

  bool Stop(KeyedSendPoint point) const { return poster_.stop && poster_.stop(point); }

 private:
  bool Under(const SessionKey& key, std::vector<uint8_t>* reply, bool* refused) {
    V11 codec;
    CSimpleBuffer packet;
    if (codec.Pack(payload_.data(), Size(), key, &packet) == 0) return false;
    CSimpleBuffer response;
    if (!poster_.post(key, packet, &response)) return false;
    int new_key = 0;
    std::vector<uint8_t> opened;
    if (codec.Unpack(response, &opened, key, &new_key) == 0) {
      *refused = new_key != 0;
      return false;
    }
    reply->swap(opened);
    return true;
  }

  bool Exchange(std::vector<uint8_t>* reply, bool* refused) {
    KeyExchange exchange(slot_, store_);
    if (!exchange.has_key()) return false;
    // Another sender has confirmed the slot since it was found fresh (or renewed): the
    // service knows that key, and an exchange can only pack a fresh one.
    if (!exchange.fresh()) return Under(exchange.key(), reply, refused);
    CSimpleBuffer packet;
    if (PackExchange(&exchange, payload_.data(), Size(), &packet) == 0) return false;
    if (Stop(KeyedSendPoint::kExchangePacked)) return false;
    CSimpleBuffer response;
    if (!poster_.post(exchange.key(), packet, &response)) return false;
    if (Stop(KeyedSendPoint::kExchangePosted)) return false;
    std::vector<uint8_t> opened;
    if (UnpackExchange(&exchange, response, &opened) == 0) return false;
    reply->swap(opened);
    return true;
  }

  uint32_t Size() const { return static_cast<uint32_t>(payload_.size()); }

  KeyStore& store_;
  const int slot_;
  const std::vector<uint8_t>& payload_;
  const KeyedPoster& poster_;
};

}  // namespace

bool KeyedSend(KeyStore& store, int slot, const std::vector<uint8_t>& payload,
               const KeyedPoster& poster, std::vector<uint8_t>* reply) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return false;
  Sender sender(store, slot, payload, poster);
  bool refused = false;
  if (sender.Attempt(reply, &refused)) return true;
  if (!refused || sender.Stop(KeyedSendPoint::kRefused)) return false;
  // The service no longer knows the key: renew the slot at once so that the repeat, and the
  // sends after it, run on a key the service knows. The count is read as the refusal
  // arrives; a key confirmed before it may have been lost with the refused one, and only one
  // confirmed since is used as it is.
  const uint64_t seen = store.Confirmations(slot);
  if (store.MarkKeyFresh(slot, seen) == 0) return false;
  if (sender.Stop(KeyedSendPoint::kRenewed)) return false;
  return sender.Attempt(reply, &refused);
}

}  // namespace nimbix
