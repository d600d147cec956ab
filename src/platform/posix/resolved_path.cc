/*
 * Resolves a path to its absolute, link-free form with realpath.
 */
#include "platform/resolved_path.h"

#include <stdlib.h>

#include <new>

#include "util/allocation_failure.h"

namespace nimbix::platform {

bool ResolvePath(const std::string& path, std::string* resolved) noexcept {
  if (path.empty()) return false;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  bool stored = false;
  try {
    *resolved = real;
    stored = true;
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
  }
  // realpath allocated this buffer; freeing it after the try block covers a failed copy too.
  free(real);
  return stored;
}

}  // namespace nimbix::platform
