/*
 * Replaces the allocation functions of the process with versions that can make one chosen
 * allocation of a thread fail and remember which blocks are still live. Each exported function
 * takes its own return address as the caller and hands over to a shared helper, which asks Count
 * for a number or a failure, gets the memory from glibc and records the block in a global set. Arm
 * resets the thread's counters and opens the window; Disarm must run on the same thread, because
 * those counters are thread-local. The set is shared by all threads, so a block released elsewhere
 * still leaves it.
 */
#include "torture/alloc_interposer.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

// glibc's own entry points: forwarding to them needs no dlsym, which itself allocates and
// would recurse into malloc before it is resolved.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

// Default visibility lets calls from shared libraries bind to these definitions even when the
// program is built with hidden symbols; extern "C" keeps the plain C names they look up.
#define NIMBIX_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace nimbix::torture {
namespace {

// The blocks of the current window: an open-addressed set keyed by address (linear probing,
// deletion by backward shift), under a spin lock, since a block may be released on any
// thread. Static storage, so that it needs no allocation and works before main.
constexpr size_t kSlots = size_t{1} << 20;
// At most 524288 of the 1048576 slots are filled, so a probe run always reaches an empty slot. The
// loops in Insert and Erase rely on that to end.
constexpr size_t kMaxLive = kSlots / 2;
// An address of 0 marks an empty slot, which is why null blocks are kept out of the set and why
// zeroed static storage is already a valid empty one.
struct Slot {
  uintptr_t address;
  uint64_t number;
  const void* caller;
};
Slot g_slots[kSlots];
size_t g_live = 0;
bool g_overflow = false;
std::atomic<bool> g_lock{false};
// Set while a window is open or its blocks are still being followed.
std::atomic<bool> g_tracking{false};

// With the initial-exec model, access to these variables is a plain offset from the thread
// pointer. The dynamic models may call into the loader, which can allocate a thread's storage on
// first use and so re-enter malloc.
__attribute__((tls_model("initial-exec"))) thread_local bool t_armed = false;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_count = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_fail_at = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_failed = false;
__attribute__((tls_model("initial-exec"))) thread_local const void* t_failed_caller = nullptr;
std::atomic<bool (*)(const void*)> g_spared{nullptr};

// An allocation to stop at (NIMBIX_TORTURE_TRAP), for a debugger to show who made a leak.
uint64_t g_trap = 0;

// The lock is not recursive. Code holding it must neither allocate nor free through the interposed
// functions, since Insert or Erase would then spin forever on the same thread.
class Locked {
 public:
  Locked() {
    while (g_lock.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~Locked() { g_lock.store(false, std::memory_order_release); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

size_t Home(uintptr_t address) {
  uint64_t h = static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull;
  // The shift leaves the top 20 bits of the 64-bit product, exactly the range of kSlots (2 to the
  // 20th). Changing kSlots means changing the shift with it.
  return static_cast<size_t>(h >> 44) & (kSlots - 1);
}

void Insert(void* block, uint64_t number, const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  Locked lock;
  // A block that finds the set full is handed out but not followed. The flag stays set until
  // Clear, so it also survives an Arm that keeps the tracked blocks.
  if (g_live >= kMaxLive) {
    g_overflow = true;
    return;
  }
  // There is no search for an existing entry: the address must not be in the set already. Releases
  // keep this true by erasing an address before glibc can hand it out again.
  size_t i = Home(address);
  while (g_slots[i].address != 0) i = (i + 1) & (kSlots - 1);
  g_slots[i] = {address, number, caller};
  ++g_live;
}

// True when the block was in the set.
bool Erase(void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  Locked lock;
  if (g_live == 0) return false;
  size_t i = Home(address);
  while (g_slots[i].address != address) {
    if (g_slots[i].address == 0) return false;
    i = (i + 1) & (kSlots - 1);
  }
  // Backward shift: move later members of the probe run into the hole when their home allows.
  size_t hole = i;
  for (size_t j = (hole + 1) & (kSlots - 1); g_slots[j].address != 0; j = (j + 1) & (kSlots - 1)) {
    const size_t home = Home(g_slots[j].address);
    // An entry may fill the hole unless its home lies cyclically after the hole and up to j, where
    // a lookup would no longer find it. With the hole at 5, an entry at 6 with home 5 moves, and
    // the hole becomes 6; an entry at 7 with home 7 then stays. The second form covers a run that
    // wraps: with the hole at 1048575 and j at 0, home 1048575 moves and home 0 stays.
    const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      g_slots[hole] = g_slots[j];
      hole = j;
    }
  }
  g_slots[hole] = {0, 0, nullptr};
  --g_live;
  return true;
}

void Clear() {
  Locked lock;
  // Erase zeroes the slot it vacates, so a live count of 0 means the whole table is already empty
  // and the sweep can be skipped.
  if (g_live != 0) {
    for (Slot& s : g_slots) s = {0, 0, nullptr};
  }
  g_live = 0;
  g_overflow = false;
}

// The number of this allocation in the window, 0 when it is not counted; -1 when it fails.
int64_t Count(const void* caller) {
  if (!t_armed) return 0;
  ++t_count;
  // The trap comes before the failure test, so a debugger also stops when the trapped allocation
  // is the failing one. Numbers start at 1, so a trap or failure number of 0 never matches.
  if (t_count == g_trap) raise(SIGTRAP);
  if (t_count == t_fail_at) {
    bool (*spared)(const void*) = g_spared.load(std::memory_order_acquire);
    if (spared != nullptr && spared(caller)) {
      // With t_fail_at 3 and call 3 spared, call 4 becomes the one to fail. The callback runs
      // while the window is open, so it must not allocate: a nested allocation would push t_count
      // to 4 already, and the next call, number 5, would miss the target.
      ++t_fail_at;
      return static_cast<int64_t>(t_count);
    }
    t_failed = true;
    t_failed_caller = caller;
    return -1;
  }
  return static_cast<int64_t>(t_count);
}

void Track(void* block, int64_t number, const void* caller) {
  if (block != nullptr && number > 0) Insert(block, static_cast<uint64_t>(number), caller);
}

void Untrack(void* block) {
  if (block != nullptr && g_tracking.load(std::memory_order_acquire)) Erase(block);
}

void* Malloc(size_t size, const void* caller) {
  const int64_t number = Count(caller);
  if (number < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = __libc_malloc(size);
  Track(block, number, caller);
  return block;
}

void* Calloc(size_t count, size_t size, const void* caller) {
  const int64_t number = Count(caller);
  if (number < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  // glibc checks count times size for overflow and returns null. Such a call still uses up a
  // number, but Track ignores the null block.
  void* block = __libc_calloc(count, size);
  Track(block, number, caller);
  return block;
}

void Free(void* block) {
  // The entry goes first: once glibc has the block back, another thread may receive the same
  // address, and a late Erase could remove that thread's entry.
  Untrack(block);
  __libc_free(block);
}

void* Realloc(void* block, size_t size, const void* caller) {
  if (block == nullptr) return Malloc(size, caller);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  // The failure is decided before the set or the block is touched, so on a simulated failure the
  // old block stays valid and tracked, as realloc promises.
  const int64_t number = Count(caller);
  if (number < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  // A block from before the window stays outside the set when it moves; one from inside keeps
  // being followed under its new address.
  const bool tracked = g_tracking.load(std::memory_order_acquire) && Erase(block);
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    // A failed realloc leaves the old block allocated, so it returns to the set, now under the
    // number of this call.
    if (tracked) Insert(block, static_cast<uint64_t>(number), caller);
    return nullptr;
  }
  if (tracked) Insert(moved, static_cast<uint64_t>(number), caller);
  return moved;
}

void* Aligned(size_t alignment, size_t size, const void* caller) {
  const int64_t number = Count(caller);
  if (number < 0) return nullptr;
  // Blocks from __libc_memalign are released with __libc_free like any other, so the aligned
  // deletes need no path of their own. A size of 0 becomes 1 because operator new must not return
  // null on success.
  void* block = __libc_memalign(alignment, size == 0 ? 1 : size);
  Track(block, number, caller);
  return block;
}

void* New(size_t size, const void* caller) {
  void* block = Malloc(size == 0 ? 1 : size, caller);
  // The C++ runtime takes the exception object from malloc, so the throw itself adds an allocation
  // to an open window. It can succeed because the count has already passed the failing number.
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewAligned(size_t size, std::align_val_t alignment, const void* caller) {
  void* block = Aligned(static_cast<size_t>(alignment), size, caller);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* OpenSslMalloc(size_t size, const char*, int) {
  return Malloc(size, __builtin_return_address(0));
}
void* OpenSslRealloc(void* block, size_t size, const char*, int) {
  return Realloc(block, size, __builtin_return_address(0));
}
void OpenSslFree(void* block, const char*, int) {
  Free(block);
}

// Constant-initialised, so the value stored by the pre-initialiser is not overwritten when the
// program's static initialisers run later.
bool g_openssl_hooked = false;

// OpenSSL takes other functions only before its first allocation, and the initialisers of
// the shared libraries the program loads (an HTTP library's OpenSSL set-up) run before the
// program's own: a pre-initialiser of the program runs before all of them.
void InstallOpenSslHooks() {
  g_openssl_hooked = CRYPTO_set_mem_functions(OpenSslMalloc, OpenSslRealloc, OpenSslFree) == 1;
}
// The linker accepts .preinit_array in an executable only, not in a shared library. The used
// attribute keeps the pointer, which nothing refers to by name.
__attribute__((section(".preinit_array"), used)) void (*const g_preinit)() = InstallOpenSslHooks;

}  // namespace

void Arm(uint64_t fail_at, bool keep_tracked) {
  // NIMBIX_TORTURE_TRAP=n:m stops at allocation m of the window that fails allocation n.
  static const char* const trap = std::getenv("NIMBIX_TORTURE_TRAP");
  g_trap = 0;
  if (trap != nullptr) {
    char* rest = nullptr;
    // With the value 12:7, Arm(12) sets the trap at allocation 7, while Arm(5) leaves it at 0.
    if (std::strtoull(trap, &rest, 10) == fail_at && *rest == ':') {
      g_trap = std::strtoull(rest + 1, nullptr, 10);
    }
  }
  if (!keep_tracked) Clear();
  // Numbering restarts even when older blocks are kept, so two live blocks can carry the same
  // number.
  t_count = 0;
  t_failed = false;
  t_failed_caller = nullptr;
  t_fail_at = fail_at;
  g_tracking.store(true, std::memory_order_release);
  // Set last, so that nothing Arm does itself, including reading the environment, is counted.
  t_armed = true;
}

Account Disarm() {
  t_armed = false;
  Account account;
  account.allocations = t_count;
  account.failed = t_failed;
  account.failed_caller = t_failed_caller;
  Locked lock;
  account.live = g_live;
  account.overflow = g_overflow;
  // Slots are ordered by address hash, not by number, so finding the earliest block takes a full
  // scan.
  for (const Slot& s : g_slots) {
    if (g_live == 0) break;
    if (s.address != 0 && (account.first_live == 0 || s.number < account.first_live)) {
      account.first_live = s.number;
    }
  }
  return account;
}

std::vector<LiveBlock> LiveBlocks() {
  std::vector<LiveBlock> blocks;
  std::vector<Slot> copy;
  // Reserved before the lock: a release inside it would wait for the lock itself.
  copy.reserve(Live());
  {
    Locked lock;
    for (const Slot& s : g_slots) {
      // Stopping at the capacity keeps push_back from reallocating under the lock if the set has
      // grown since the reserve; stopping at g_live avoids scanning the rest once every member is
      // copied.
      if (copy.size() == copy.capacity() || copy.size() == g_live) break;
      if (s.address != 0) copy.push_back(s);
    }
  }
  for (const Slot& s : copy) blocks.push_back({s.number, s.caller});
  return blocks;
}

size_t Live() {
  Locked lock;
  return g_live;
}

void SetSpared(bool (*spared)(const void* caller)) {
  g_spared.store(spared, std::memory_order_release);
}

bool OpenSslHooked() {
  return g_openssl_hooked;
}

}  // namespace nimbix::torture

namespace t = nimbix::torture;

NIMBIX_INTERPOSE void* malloc(size_t size) {
  // The return address has to be read here, in the exported function; inside the helper it would
  // point back into this file.
  return t::Malloc(size, __builtin_return_address(0));
}
NIMBIX_INTERPOSE void* calloc(size_t count, size_t size) {
  return t::Calloc(count, size, __builtin_return_address(0));
}
NIMBIX_INTERPOSE void* realloc(void* block, size_t size) {
  return t::Realloc(block, size, __builtin_return_address(0));
}
NIMBIX_INTERPOSE void free(void* block) {
  t::Free(block);
}

__attribute__((visibility("default"))) void* operator new(size_t size) {
  return t::New(size, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new[](size_t size) {
  return t::New(size, __builtin_return_address(0));
}
// The nothrow forms return the null of a failed allocation directly instead of going through New,
// which throws.
__attribute__((visibility("default"))) void* operator new(size_t size,
                                                          const std::nothrow_t&) noexcept {
  return t::Malloc(size == 0 ? 1 : size, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new[](size_t size,
                                                            const std::nothrow_t&) noexcept {
  return t::Malloc(size == 0 ? 1 : size, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a) {
  return t::NewAligned(size, a, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a) {
  return t::NewAligned(size, a, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a,
                                                          const std::nothrow_t&) noexcept {
  return t::Aligned(static_cast<size_t>(a), size, __builtin_return_address(0));
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a,
                                                            const std::nothrow_t&) noexcept {
  return t::Aligned(static_cast<size_t>(a), size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void operator delete(void* block) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block) noexcept {
  t::Free(block);
}
// The size is not needed, because the set and glibc both find the block by its address alone.
__attribute__((visibility("default"))) void operator delete(void* block, size_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block, size_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete(void* block,
                                                            const std::nothrow_t&) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block,
                                                              const std::nothrow_t&) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete(void* block,
                                                            std::align_val_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block,
                                                              std::align_val_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete(void* block, size_t,
                                                            std::align_val_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block, size_t,
                                                              std::align_val_t) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete(void* block, std::align_val_t,
                                                            const std::nothrow_t&) noexcept {
  t::Free(block);
}
__attribute__((visibility("default"))) void operator delete[](void* block, std::align_val_t,
                                                              const std::nothrow_t&) noexcept {
  t::Free(block);
}
