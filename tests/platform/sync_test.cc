/*
 * Runs the interlocked helpers, the critical section and the once guard on eight threads at a time
 * and checks the results after the threads are joined. Where threads record what they saw, each
 * writes its own slot of a shared vector, so the bookkeeping needs no lock. Wraparound and the
 * results of compare-exchange are checked on a single thread.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace nimbix::platform {
namespace {

constexpr int kThreads = 8;

TEST(Interlocked, IncrementsHandOutEveryValueOnce) {
  constexpr int kPerThread = 20000;
  std::atomic<int32_t> counter{0};
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(InterlockedIncrement(counter));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
  // Once sorted, slot i must hold i + 1, from 1 up to 160000. A value handed out twice fails here
  // even when the final count is right.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int32_t>(i + 1));
  EXPECT_EQ(counter.load(), kThreads * kPerThread);
}

TEST(Interlocked, IncrementWrapsAndCompareExchangeReportsWhatItSaw) {
  std::atomic<int32_t> value{INT32_MAX};
  EXPECT_EQ(InterlockedIncrement(value), INT32_MIN);

  std::atomic<int32_t> state{0};
  EXPECT_EQ(InterlockedCompareExchange(state, 1, 0), 0);  // swapped
  EXPECT_EQ(state.load(), 1);
  EXPECT_EQ(InterlockedCompareExchange(state, 2, 0), 1);  // not swapped
  EXPECT_EQ(state.load(), 1);
}

TEST(Locks, CriticalSectionSerialisesUpdates) {
  CriticalSection lock;
  long long total = 0;  // deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        ScopedLock hold(lock);
        total += 3;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A lost update would leave less than 3 * 8 * 10000 = 240000.
  EXPECT_EQ(total, 3LL * kThreads * 10000);
}

TEST(Locks, OnceGuardRunsOnceAndMakesLateCallersWait) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  int published = 0;  // written inside the guarded call, read after it without a lock
  std::vector<int> observed(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RunOnce(flag, [&] {
        // The sleep gives the other threads time to reach RunOnce while the call is still running.
        // One that returned early would record 0.
        SleepMs(20);
        published = 1234;
        ++runs;
      });
      observed[t] = published;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : observed) EXPECT_EQ(v, 1234);
}

}  // namespace
}  // namespace nimbix::platform
