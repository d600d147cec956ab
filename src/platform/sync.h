// Locks, interlocked counters and the once-only guard, on the standard library's primitives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nimbix::platform {

// A critical section: a non-recursive mutual-exclusion lock.
using CriticalSection = std::mutex;

// Holds a critical section for one scope.
using ScopedLock = std::lock_guard<std::mutex>;

// A once-only guard: RunOnce(flag, f) runs f exactly once per flag, and every concurrent caller
// waits until that run has finished.
using OnceFlag = std::once_flag;
template <typename Function>
void RunOnce(OnceFlag& flag, Function&& f) {
  std::call_once(flag, std::forward<Function>(f));
}

// Interlocked increment: adds one (wrapping at 2^31) and returns the new value.
inline int32_t InterlockedIncrement(std::atomic<int32_t>& value) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(value.fetch_add(1, std::memory_order_acq_rel)) +
                              1u);
}

// Interlocked compare-exchange: stores `desired` when the value equals `expected`; returns the
// value seen before, either way.
template <typename T>
T InterlockedCompareExchange(std::atomic<T>& value, T desired, T expected) noexcept {
  value.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  return expected;
}

}  // namespace nimbix::platform
