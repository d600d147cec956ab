// The process-wide store of session keys: three slots (0 for queries, 1 for uploads, 2 kept
// like the others and unused), each fresh until the service confirms a key for it, under one
// lock that is held only while a slot is read, renewed or stored.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "vproto/session_key.h"

namespace nimbix {

class KeyStore {
 public:
  static constexpr int kSlotCount = 3;
  // Seconds since 1970; injectable so that tests can move time.
  using Clock = std::function<int64_t()>;

  // Every slot starts with a fresh key. Without a clock the system clock is used.
  explicit KeyStore(Clock clock = Clock());
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Copies the slot's key to *key and reports whether it is fresh (fresh may be null). A
  // stale slot (fresh, or confirmed longer ago than its lifetime) first gets a new fresh key,
  // so an unconfirmed slot hands out a new random key at every call. 0 for a slot outside
  // 0 to 2, or when the random generator fails while renewing (nothing is handed out then).
  [[nodiscard]] int GetKey(int slot, SessionKey* key, bool* fresh);

  // Stores key in the slot as confirmed at time (seconds since 1970) and counts the
  // confirmation. 0 for a bad slot.
  [[nodiscard]] int ConfirmKey(int slot, const SessionKey& key, int64_t time);

  // How many keys have been confirmed in the slot so far (0 for a bad slot). A sender that
  // the service refuses reads it as the refusal arrives: a larger count later means that a
  // key was confirmed after the refusal, so the service knew it after it forgot the refused
  // one. Time cannot tell, as the store keeps it in whole seconds.
  uint64_t Confirmations(int slot);

  // Gives the slot a new fresh key at once, so that the next exchange on it is a key
  // exchange. 1 when done; 0 for a bad slot or when the random generator fails (the slot is
  // then unchanged).
  [[nodiscard]] int MarkKeyFresh(int slot);
  // The same after a refusal that arrived when the slot's count was confirmations_seen: the
  // slot is renewed unless a key has been confirmed since, which is kept. A key confirmed
  // before the refusal arrived is renewed too, as whatever made the service forget the refused
  // key may have taken it along. 1 when the slot is now fresh or holds a key confirmed since;
  // 0 as above.
  [[nodiscard]] int MarkKeyFresh(int slot, uint64_t confirmations_seen);

  // The store's clock.
  int64_t Now() const;
  // Replaces the clock and returns the previous one. Only while no other thread uses the
  // store (tests).
  Clock SetClockForTesting(Clock clock);

 private:
  struct Slot {
    SessionKey key;
    bool fresh = true;
    int64_t since = 0;  // creation or confirmation, seconds since 1970
    uint64_t confirmations = 0;
  };

  // Draws a new fresh key into *slot; false (slot unchanged) when the generator fails.
  [[nodiscard]] bool Renew(Slot* slot, int64_t now);

  Clock clock_;
  std::mutex lock_;
  Slot slots_[kSlotCount];
};

// The store of the process, created with fresh keys while the library loads.
KeyStore& ProcessKeyStore();

// The operations above on ProcessKeyStore().
[[nodiscard]] int GetKey(int slot, SessionKey* key, bool* fresh);
[[nodiscard]] int ConfirmKey(int slot, const SessionKey& key, int64_t time);
[[nodiscard]] int MarkKeyFresh(int slot);

}  // namespace nimbix
