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
  int GetKey(int slot, SessionKey* key, bool* fresh);

  // Stores key in the slot as confirmed at time (seconds since 1970). 0 for a bad slot.
  int ConfirmKey(int slot, const SessionKey& key, int64_t time);

  // Gives the slot a new fresh key at once, so that the next exchange on it is a key
  // exchange. Used when the service refuses a key. With refused given, the slot is renewed
  // only while it still holds that key (same identifier and key bytes), so a key that another
  // thread has confirmed meanwhile is kept. 1 when the slot no longer holds the refused key;
  // 0 for a bad slot or when the random generator fails (the slot is then unchanged).
  int MarkKeyFresh(int slot, const SessionKey* refused = nullptr);

  // The store's clock.
  int64_t Now() const;

 private:
  struct Slot {
    SessionKey key;
    bool fresh = true;
    int64_t since = 0;  // creation or confirmation, seconds since 1970
  };

  // Draws a new fresh key into *slot; false (slot unchanged) when the generator fails.
  bool Renew(Slot* slot, int64_t now);

  Clock clock_;
  std::mutex lock_;
  Slot slots_[kSlotCount];
};

// The store of the process, created with fresh keys while the library loads.
KeyStore& ProcessKeyStore();

// The operations above on ProcessKeyStore().
int GetKey(int slot, SessionKey* key, bool* fresh);
int ConfirmKey(int slot, const SessionKey& key, int64_t time);
int MarkKeyFresh(int slot, const SessionKey* refused = nullptr);

}  // namespace nimbix
