// A temporary folder that a test owns and that is removed with everything in it.
#pragma once

#include <string>

namespace nimbix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string File(const std::string& name) const;
  // Writes bytes to a file below the folder (creating parent folders) and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// A path a test joined with '/' as the platform writes it: with '\\' on Windows, where the
// library joins paths with that separator; unchanged elsewhere.
std::string NativePath(std::string path);

}  // namespace nimbix::test
