// Session keys the service has assigned, by key identifier. Lives in memory only, so a
// restarted service has forgotten every key and sends its clients back to the key exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace nimbix::cloud {

struct AssignedKey {
  uint16_t id = 0;
  std::string key;  // 16 bytes
  uint16_t lifetime_minutes = 0;
};

class KeyRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes a new random key with a fresh identifier and the given lifetime in minutes. The
  // service keeps a key kGrace longer than the client does, so that a client using its key up to
  // the last second is not refused. Identifiers 0 and 1 are never assigned: 1 marks a client's
  // fresh key. False only when the random source fails.
  bool Assign(uint16_t lifetime_minutes, AssignedKey* out);
  // The key with this identifier while its lifetime lasts.
  std::optional<AssignedKey> Find(uint16_t id);
  // Forgets every key (as a restart would).
  void ForgetAll();
  size_t size();

  // Tests move the clock on to let keys expire.
  void AdvanceClockForTesting(std::chrono::seconds by);

  static constexpr std::chrono::seconds kGrace{120};

 private:
  struct Entry {
    AssignedKey key;
    Clock::time_point expires;
  };
  Clock::time_point Now() const { return Clock::now() + skew_; }

  std::mutex mutex_;
  std::unordered_map<uint16_t, Entry> keys_;
  uint16_t next_id_ = 0;
  bool seeded_ = false;
  Clock::duration skew_{0};
};

}  // namespace nimbix::cloud
