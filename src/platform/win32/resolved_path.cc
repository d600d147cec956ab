/*
 * Finds the full path of an existing file or folder by opening it, links followed, and asking the
 * handle for its name, which is then turned into native form.
 */
#include "platform/resolved_path.h"

#include <windows.h>

#include <new>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "util/allocation_failure.h"

namespace nimbix::platform {

bool ResolvePath(const std::string& path, std::string* resolved) noexcept {
  try {
    ScopedHandle file(OpenForAttributes(path));
    if (!file.valid()) return false;
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
      const DWORD n =
          GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return false;
      // On success n leaves out the terminator; when the buffer is too small it counts it. A
      // 300-unit path returns 301 against 261, then 300 against 302.
      if (n < buffer.size()) {
        return ReturnedPathToNative(std::wstring_view(buffer.data(), n), resolved);
      }
      buffer.resize(n + 1);
    }
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();
    return false;
  }
}

}  // namespace nimbix::platform
