/*
 * Hands out one session key per slot and decides at each read whether the stored key may still be
 * used. A read of a fresh or expired slot draws a new random key first; a confirmation stores the
 * service's key, which reads return until its lifetime has passed or the slot is marked fresh.
 * After construction the slots are touched only under one mutex, and the clock is read before that
 * mutex is taken. The free functions forward to a single process-wide store.
 */
#include "vproto/key_store.h"

#include <utility>

#include "platform/clock.h"
#include "platform/random.h"

namespace nimbix {
namespace {

bool ValidSlot(int slot) {
  return slot >= 0 && slot < KeyStore::kSlotCount;
}

}  // namespace

KeyStore::KeyStore(Clock clock) : clock_(std::move(clock)) {
  const int64_t now = Now();
  for (Slot& slot : slots_) {
    // A slot whose first draw fails stays fresh with its since time at 0, and GetKey draws
    // again before handing anything out.
    (void)Renew(&slot, now);
  }
}

int64_t KeyStore::Now() const {
  return clock_ ? clock_() : platform::UnixSeconds();
}

KeyStore::Clock KeyStore::SetClockForTesting(Clock clock) {
  std::swap(clock_, clock);
  return clock;
}

bool KeyStore::Renew(Slot* slot, int64_t now) {
  // Drawing into a local record leaves the slot intact when the generator fails.
  SessionKey fresh;
  if (!platform::SecureRandom(fresh.key, sizeof fresh.key)) return false;
  slot->key = fresh;
  slot->fresh = true;
  slot->since = now;
  return true;
}

int KeyStore::GetKey(int slot, SessionKey* key, bool* fresh) {
  if (!ValidSlot(slot)) return 0;
  const int64_t now = Now();
  std::lock_guard<std::mutex> hold(lock_);
  Slot& s = slots_[slot];
  // A key confirmed at 1000 with a lifetime of 10 minutes still serves at 1600, since 600 < 600 is
  // false, and is expired at 1601. The product is taken in 64 bits because a large 32-bit lifetime
  // times 60 would overflow.
  const bool expired = int64_t{s.key.lifetime_minutes} * 60 < now - s.since;
  if ((s.fresh || expired) && !Renew(&s, now)) return 0;
  *key = s.key;
  if (fresh != nullptr) *fresh = s.fresh;
  return 1;
}

int KeyStore::ConfirmKey(int slot, const SessionKey& key, int64_t time) {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  Slot& s = slots_[slot];
  s.key = key;
  s.fresh = false;
  s.since = time;
  ++s.confirmations;
  return 1;
}

uint64_t KeyStore::Confirmations(int slot) {
  if (!ValidSlot(slot)) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  return slots_[slot].confirmations;
}

int KeyStore::MarkKeyFresh(int slot) {
  if (!ValidSlot(slot)) return 0;
  const int64_t now = Now();
  std::lock_guard<std::mutex> hold(lock_);
  return Renew(&slots_[slot], now) ? 1 : 0;
}

int KeyStore::MarkKeyFresh(int slot, uint64_t confirmations_seen) {
  if (!ValidSlot(slot)) return 0;
  const int64_t now = Now();
  std::lock_guard<std::mutex> hold(lock_);
  Slot& s = slots_[slot];
  // Check and renewal share one hold of the lock, so a confirmation cannot land between them and
  // be overwritten.
  if (s.confirmations != confirmations_seen) return 1;
  return Renew(&s, now) ? 1 : 0;
}

KeyStore& ProcessKeyStore() {
  // Built on first use, so a static initializer that asks for the store earlier still gets a
  // constructed one.
  static KeyStore store;
  return store;
}

namespace {
// Creates the process store (and draws its first keys) while the library loads.
[[maybe_unused]] const KeyStore& kStoreAtLoad = ProcessKeyStore();
}  // namespace

int GetKey(int slot, SessionKey* key, bool* fresh) {
  return ProcessKeyStore().GetKey(slot, key, fresh);
}

int ConfirmKey(int slot, const SessionKey& key, int64_t time) {
  return ProcessKeyStore().ConfirmKey(slot, key, time);
}

int MarkKeyFresh(int slot) {
  return ProcessKeyStore().MarkKeyFresh(slot);
}

}  // namespace nimbix
