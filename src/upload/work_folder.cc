#include "upload/work_folder.h"

#include "platform/file.h"

namespace nimbix {

bool WorkFolder::Get(const std::string& parent, std::string* native_path) {
  if (folder_.empty()) {
    std::string native_parent;
    if (parent.empty() || !platform::AnsiPathToNative(parent, &native_parent) ||
        !platform::CreatePrivateFolder(native_parent, &folder_)) {
      folder_.clear();
      return false;
    }
  }
  *native_path = folder_;
  return true;
}

void WorkFolder::Release() {
  if (folder_.empty()) return;
  // Best effort: nothing is left to retry it, and a later Get makes a new folder.
  (void)platform::RemoveFolder(folder_);
  folder_.clear();
}

}  // namespace nimbix
