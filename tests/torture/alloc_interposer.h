// An allocator for the torture tests: every allocation entry point of the process (malloc,
// calloc, realloc, free, every operator new and delete, and OpenSSL's allocator) goes through
// counters that can fail the n-th allocation of one thread and that keep the set of blocks
// allocated since the window opened, so that what is still live afterwards can be counted.
//
// Only the thread that arms a window is counted and failed; every other thread, and every
// thread outside a window, allocates normally. The blocks come from the C library itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbix::torture {

struct Account {
  uint64_t allocations = 0;  // allocation calls of the armed thread inside the window
  bool failed = false;       // the allocation to fail was reached (and failed)
  size_t live = 0;           // blocks allocated inside the window and not yet released
  uint64_t first_live = 0;   // the number (from 1) of the earliest of those blocks; 0: none
  bool overflow = false;     // more live blocks than the set holds: the count is unreliable
  const void* failed_caller = nullptr;  // where the failed allocation was called from
};

// A block of the last window still live: its number in the window and where it was made.
struct LiveBlock {
  uint64_t number;
  const void* caller;
};

// Opens a window on the calling thread: allocation number fail_at (from 1) fails, the ones
// before and after it succeed; 0 fails none. The blocks of the last window stay in the set
// when keep_tracked is set, so that a second window shows whether they grow in number.
void Arm(uint64_t fail_at, bool keep_tracked = false);
// Closes the window and reports it. The blocks stay tracked until the next Arm, so Live()
// after releasing something the window made sees it gone.
Account Disarm();
// Blocks of the last window still live.
size_t Live();
std::vector<LiveBlock> LiveBlocks();

// An allocation that is about to be failed is passed to spared first (with where it was called
// from); when spared returns true the failure moves on to the next allocation. For calls that a
// library does not check, whose failure would crash inside it. Null spares none.
void SetSpared(bool (*spared)(const void* caller));

// Whether OpenSSL took the interposer's functions (CRYPTO_set_mem_functions succeeded).
bool OpenSslHooked();

}  // namespace nimbix::torture
