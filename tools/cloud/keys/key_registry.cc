#include "keys/key_registry.h"

#include <sodium.h>

namespace nimbix::cloud {

bool KeyRegistry::Assign(uint16_t lifetime_minutes, AssignedKey* out) {
  if (sodium_init() < 0) return false;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!seeded_) {
    // A random start keeps identifiers of an earlier run from matching by accident.
    next_id_ = static_cast<uint16_t>(randombytes_uniform(0xFFF0u) + 2);
    seeded_ = true;
  }
  uint16_t id = next_id_;
  next_id_ = static_cast<uint16_t>(next_id_ + 1);
  if (next_id_ < 2) next_id_ = 2;
  Entry e;
  e.key.id = id;
  e.key.key.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  e.key.lifetime_minutes = lifetime_minutes;
  e.expires = Now() + std::chrono::minutes(lifetime_minutes) + kGrace;
  // After a full wrap the oldest holder of the identifier loses it and re-keys.
  keys_[id] = e;
  *out = e.key;
  return true;
}

std::optional<AssignedKey> KeyRegistry::Find(uint16_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  if (Now() >= it->second.expires) {
    keys_.erase(it);
    return std::nullopt;
  }
  return it->second.key;
}

void KeyRegistry::ForgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.clear();
}

size_t KeyRegistry::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

void KeyRegistry::AdvanceClockForTesting(std::chrono::seconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  skew_ += by;
}

}  // namespace nimbix::cloud
