// Many threads reading, confirming and renewing the same slots at once. Run under
// ThreadSanitizer in CI (label concurrency); the checks here catch torn key records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vproto/key_store.h"

namespace nimbix {
namespace {

// A confirmed record whose every field derives from its identifier, so that a record mixed
// from two writes shows.
SessionKey Confirmed(uint16_t id) {
  SessionKey key;
  key.key_id = id;
  key.lifetime_minutes = 1000u + id;
  std::memset(key.key, static_cast<uint8_t>(id), sizeof key.key);
  return key;
}

bool Consistent(const SessionKey& key, bool fresh) {
  if (key.cipher_type != kCipherAes128Ecb) return false;
  if (fresh) return key.key_id == 1 && key.lifetime_minutes == 0;
  if (key.key_id < 2 || key.lifetime_minutes != 1000u + key.key_id) return false;
  for (uint8_t b : key.key) {
    if (b != static_cast<uint8_t>(key.key_id)) return false;
  }
  return true;
}

TEST(KeyStoreConcurrencyTest, GetConfirmAndMarkFreshFromManyThreads) {
  std::atomic<int64_t> now{1700000000};
  KeyStore store([&now] { return now.load(); });
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> torn{0};
  std::atomic<int> fresh_seen{0};
  std::atomic<int> confirmed_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int slot = (t + i) % KeyStore::kSlotCount;
        SessionKey key;
        bool fresh = false;
        if (store.GetKey(slot, &key, &fresh) != 1 || !Consistent(key, fresh)) ++torn;
        (fresh ? fresh_seen : confirmed_seen)++;
        switch ((t * 7 + i) % 5) {
          case 0:
          case 1:
            if (store.ConfirmKey(slot,
                                 Confirmed(static_cast<uint16_t>(2 + (t * kRounds + i) % 250)),
                                 store.Now()) != 1) {
              ++torn;
            }
            break;
          case 2:
            if (fresh) {
              if (store.MarkKeyFresh(slot) != 1) ++torn;
            } else {
              if (store.MarkKeyFresh(slot, store.Confirmations(slot)) != 1) ++torn;
            }
            break;
          case 3:
            now += 30;  // lets lifetimes run out now and then
            break;
          default:
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(fresh_seen.load(), 0);
  EXPECT_GT(confirmed_seen.load(), 0);

  // The store still works as a whole afterwards.
  ASSERT_EQ(store.ConfirmKey(0, Confirmed(77), store.Now()), 1);
  SessionKey key;
  bool fresh = true;
  ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 77);
}

}  // namespace
}  // namespace nimbix
