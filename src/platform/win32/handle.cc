#include "platform/win32/handle.h"

#include "platform/win32/wide.h"

namespace nimbix::platform {

HANDLE OpenForAttributes(const std::string& path) noexcept {
  std::wstring wide;
  if (path.empty() || !ToWide(path, &wide)) return INVALID_HANDLE_VALUE;
  // Backup semantics is what lets a folder be opened; without the reparse flag a link is
  // followed to its target.
  return CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace nimbix::platform
