// The network library loader: loads the host's network library once per process, lets it
// fill a table of libcurl-shaped entry points and releases it when the library is unloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace nimbix {

class CNetBaseLoader {
 public:
  static constexpr int kEntryCount = 256;

  // Indices of the table entries the library calls (the roles follow libcurl).
  enum EntryIndex : int {
    kEasyCleanup = 0,
    kEasyGetInfo = 3,
    kEasyInit = 4,
    kEasyPerform = 6,
    kEasySetOpt = 11,
    kFormAdd = 16,
    kFormFree = 17,
    kGlobalCleanup = 22,
    kGlobalInit = 23,
    kSlistAppend = 43,
    kSlistFreeAll = 44,
  };

  enum State : int { kNotLoaded = 0, kLoaded = 1, kFailed = 2 };

  CNetBaseLoader();
  ~CNetBaseLoader();
  CNetBaseLoader(const CNetBaseLoader&) = delete;
  CNetBaseLoader& operator=(const CNetBaseLoader&) = delete;

  // Loads and initialises the network library at utf8_path unless this loader has already
  // loaded one (1) or failed to (0): both outcomes are final until Unload.
  [[nodiscard]] int Load(const char* utf8_path);

  // The entry at index, or null when it is missing, the index is out of range or no library
  // is loaded (so a caller racing a load, or running after the unload, sees nothing).
  void* Entry(int index) const;

  // Runs the network library's global clean-up, unloads it and returns to state 0.
  void Unload();

  int state() const { return state_.load(std::memory_order_acquire); }

 private:
  // Performs the load under the lock; true on success, with the module released on failure.
  [[nodiscard]] bool AttemptLoad(const char* utf8_path);

  struct FunctionTable {
    uintptr_t header;
    void* entries[kEntryCount];
  };

  std::mutex lock_;
  std::atomic<int> state_{kNotLoaded};
  void* module_ = nullptr;
  FunctionTable table_{};
};

// The process-wide loader, created on first use; its Unload runs when the library is
// unloaded from the process.
CNetBaseLoader& GetNetBaseLoader();

}  // namespace nimbix
