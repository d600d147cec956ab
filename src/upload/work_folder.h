// The private folder that holds one upload's package files: made on first use under the
// package folder, owner only, so that no other user can reach the files in it by name.
#pragma once

#include <string>

namespace nimbix {

class WorkFolder {
 public:
  WorkFolder() = default;
  ~WorkFolder() { Release(); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // The folder (native path), made under parent (narrow, thread ANSI code page) on first use.
  // False when parent is empty or the folder cannot be made.
  [[nodiscard]] bool Get(const std::string& parent, std::string* native_path);
  // Removes the folder with anything left in it; the next Get makes a new one.
  void Release();

 private:
  std::string folder_;  // native; empty while there is none
};

}  // namespace nimbix
