// The key store: fresh and confirmed slots, lifetime, renewal of a refused key.
#include "vproto/key_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/random.h"

namespace nimbix {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  int64_t now = 1700000000;
  KeyStore::Clock clock() {
    return [this] { return now; };
  }
};

bool SameBytes(const SessionKey& a, const SessionKey& b) {
  return std::memcmp(a.key, b.key, sizeof a.key) == 0;
}

SessionKey Assigned(uint16_t id, uint32_t lifetime, uint8_t fill) {
  SessionKey key;
  key.key_id = id;
  key.lifetime_minutes = lifetime;
  std::memset(key.key, fill, sizeof key.key);
  return key;
}

// Replaces the random generator for one scope.
class FailingRandom {
 public:
  FailingRandom() : previous_(platform::SetRandomSourceForTesting(&Fail)) {}
  ~FailingRandom() { platform::SetRandomSourceForTesting(previous_); }

 private:
  static bool Fail(void*, size_t) { return false; }
  platform::RandomSource previous_;
};

TEST(KeyStoreTest, UnconfirmedSlotHandsOutANewFreshKeyEveryTime) {
  FakeClock clock;
  KeyStore store(clock.clock());
  for (int slot = 0; slot < KeyStore::kSlotCount; ++slot) {
    SessionKey first, second;
    bool fresh = false;
    ASSERT_EQ(store.GetKey(slot, &first, &fresh), 1);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(first.key_id, 1);
    EXPECT_EQ(first.cipher_type, kCipherAes128Ecb);
    EXPECT_EQ(first.lifetime_minutes, 0u);
    ASSERT_EQ(store.GetKey(slot, &second, nullptr), 1);
    EXPECT_FALSE(SameBytes(first, second)) << slot;
  }
}

TEST(KeyStoreTest, RefusesSlotsOutsideTheThree) {
  KeyStore store;
  SessionKey key = Assigned(9, 9, 9);
  bool fresh = false;
  for (int slot : {-1, 3, 100}) {
    EXPECT_EQ(store.GetKey(slot, &key, &fresh), 0) << slot;
    EXPECT_EQ(store.ConfirmKey(slot, key, 0), 0) << slot;
    EXPECT_EQ(store.MarkKeyFresh(slot), 0) << slot;
    EXPECT_EQ(store.MarkKeyFresh(slot, 0), 0) << slot;
    EXPECT_EQ(store.Confirmations(slot), 0u) << slot;
  }
  EXPECT_EQ(key.key_id, 9);
}

TEST(KeyStoreTest, ConfirmedKeyLastsItsLifetime) {
  FakeClock clock;
  KeyStore store(clock.clock());
  const SessionKey assigned = Assigned(0x4242, 1, 0xAB);
  ASSERT_EQ(store.ConfirmKey(0, assigned, clock.now), 1);

  // Still valid at exactly 60 seconds.
  clock.now += 60;
  SessionKey key;
  bool fresh = true;
  ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 0x4242);
  EXPECT_EQ(key.lifetime_minutes, 1u);
  EXPECT_TRUE(SameBytes(key, assigned));

  // Renewed at the first call after that.
  clock.now += 1;
  ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(key.key_id, 1);
  EXPECT_EQ(key.lifetime_minutes, 0u);
  EXPECT_FALSE(SameBytes(key, assigned));

  // The other slots were never affected.
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

TEST(KeyStoreTest, LifetimeCountsFromTheConfirmationTime) {
  FakeClock clock;
  KeyStore store(clock.clock());
  // Confirmed "in the past": 10 minutes of a 15-minute lifetime are already gone.
  ASSERT_EQ(store.ConfirmKey(1, Assigned(7, 15, 1), clock.now - 600), 1);
  SessionKey key;
  bool fresh = true;
  clock.now += 300;
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  clock.now += 1;
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_TRUE(fresh);

  // The largest lifetime the exchange can assign (65535 minutes) does not overflow.
  ASSERT_EQ(store.ConfirmKey(2, Assigned(8, 65535, 2), clock.now), 1);
  clock.now += int64_t{65535} * 60;
  ASSERT_EQ(store.GetKey(2, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  clock.now += 1;
  ASSERT_EQ(store.GetKey(2, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

TEST(KeyStoreTest, MarkKeyFreshRenewsARefusedKeyAtOnce) {
  FakeClock clock;
  KeyStore store(clock.clock());
  const SessionKey refused = Assigned(0x0100, 600, 0x11);
  ASSERT_EQ(store.ConfirmKey(0, refused, clock.now), 1);
  ASSERT_EQ(store.ConfirmKey(1, Assigned(0x0200, 600, 0x22), clock.now), 1);

  ASSERT_EQ(store.MarkKeyFresh(0, store.Confirmations(0)), 1);
  SessionKey key;
  bool fresh = false;
  ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(key.key_id, 1);
  EXPECT_FALSE(SameBytes(key, refused));
  // Only the named slot changes.
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 0x0200);

  // Without a refusal count the slot is renewed whatever it holds.
  ASSERT_EQ(store.MarkKeyFresh(1), 1);
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

// A refusal keeps only a key confirmed after it arrived, judged by the slot's confirmation
// count: a newer key confirmed while the refused request was on its way may have been
// forgotten with it, and the clock (whole seconds) cannot tell the two apart.
TEST(KeyStoreTest, MarkKeyFreshKeepsOnlyAKeyConfirmedAfterTheRefusal) {
  const SessionKey refused = Assigned(0x0100, 600, 0x11);
  const SessionKey newer = Assigned(0x0101, 600, 0x12);
  enum class Newer { kNone, kBeforeTheRefusal, kAfterTheRefusal };
  const struct {
    const char* name;
    Newer newer;
    bool kept;
  } kCases[] = {
      {"no newer key", Newer::kNone, false},
      {"newer key confirmed before the refusal arrived", Newer::kBeforeTheRefusal, false},
      {"newer key confirmed after the refusal arrived", Newer::kAfterTheRefusal, true},
  };
  for (const auto& c : kCases) {
    FakeClock clock;
    KeyStore store(clock.clock());
    const uint64_t start = store.Confirmations(0);
    ASSERT_EQ(store.ConfirmKey(0, refused, clock.now), 1);
    EXPECT_EQ(store.Confirmations(0), start + 1) << c.name;
    if (c.newer == Newer::kBeforeTheRefusal) {
      ASSERT_EQ(store.ConfirmKey(0, newer, clock.now), 1);
    }
    const uint64_t seen = store.Confirmations(0);  // the refusal arrives
    if (c.newer == Newer::kAfterTheRefusal) {
      ASSERT_EQ(store.ConfirmKey(0, newer, clock.now), 1);
    }

    EXPECT_EQ(store.MarkKeyFresh(0, seen), 1) << c.name;
    SessionKey key;
    bool fresh = !c.kept;
    ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
    EXPECT_EQ(fresh, !c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(key.key_id, 0x0101) << c.name;
      EXPECT_TRUE(SameBytes(key, newer)) << c.name;
    } else {
      EXPECT_FALSE(SameBytes(key, newer) || SameBytes(key, refused)) << c.name;
    }
    // Renewing counts no confirmation; other slots count their own.
    EXPECT_EQ(store.Confirmations(0), seen + (c.newer == Newer::kAfterTheRefusal)) << c.name;
    EXPECT_EQ(store.Confirmations(1), 0u) << c.name;
  }
}

TEST(KeyStoreTest, FailingRandomGeneratorHandsOutNoKey) {
  FakeClock clock;
  KeyStore store(clock.clock());
  const SessionKey confirmed = Assigned(5, 10, 0x55);
  ASSERT_EQ(store.ConfirmKey(1, confirmed, clock.now), 1);
  FailingRandom failing;
  SessionKey key = Assigned(9, 9, 9);
  bool fresh = false;
  // A fresh slot needs a new key, which cannot be drawn.
  EXPECT_EQ(store.GetKey(0, &key, &fresh), 0);
  EXPECT_EQ(key.key_id, 9);
  // A confirmed slot is served as before, and is not renewed by a failed mark.
  EXPECT_EQ(store.MarkKeyFresh(1, store.Confirmations(1)), 0);
  EXPECT_EQ(store.MarkKeyFresh(1), 0);
  ASSERT_EQ(store.GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 5);
}

TEST(KeyStoreTest, StoreCreatedWhileTheGeneratorFailsRecoversLater) {
  FakeClock clock;
  std::unique_ptr<KeyStore> store;
  {
    FailingRandom failing;
    store = std::make_unique<KeyStore>(clock.clock());
  }
  SessionKey a, b;
  bool fresh = false;
  ASSERT_EQ(store->GetKey(0, &a, &fresh), 1);
  EXPECT_TRUE(fresh);
  ASSERT_EQ(store->GetKey(0, &b, &fresh), 1);
  EXPECT_FALSE(SameBytes(a, b));
}

TEST(KeyStoreTest, ProcessStoreStartsFresh) {
  SessionKey key;
  bool fresh = false;
  ASSERT_EQ(GetKey(2, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
  ASSERT_EQ(ConfirmKey(2, Assigned(3, 5, 3), ProcessKeyStore().Now()), 1);
  ASSERT_EQ(GetKey(2, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 3);
  ASSERT_EQ(MarkKeyFresh(2), 1);
  ASSERT_EQ(GetKey(2, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(GetKey(3, &key, &fresh), 0);
}

}  // namespace
}  // namespace nimbix
