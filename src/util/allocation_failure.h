// Allocation failures that reach the library only as a failed call: a C library's
// out-of-memory result, or std::bad_alloc caught in a callback that C code calls (nothing may
// unwind through C frames), which then reports a failed read. Such a failure says nothing of
// the input, so a caller that would read the failed call as damaged input (and leave an entry
// out, or send a part without its digests) asks an AllocationFailureWatch first, and fails.
#pragma once

#include <cstdint>

namespace nimbix {

// Allocation failures noted on the calling thread since it started.
inline uint64_t& AllocationFailuresOnThisThread() noexcept {
  static thread_local uint64_t failures = 0;
  return failures;
}

inline void NoteAllocationFailure() noexcept {
  ++AllocationFailuresOnThisThread();
}

// True once an allocation failure has been noted on this thread after the watch was made.
class AllocationFailureWatch {
 public:
  AllocationFailureWatch() noexcept : start_(AllocationFailuresOnThisThread()) {}
  bool failed() const noexcept { return AllocationFailuresOnThisThread() != start_; }

 private:
  uint64_t start_;
};

}  // namespace nimbix
