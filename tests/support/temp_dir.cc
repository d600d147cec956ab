/*
 * Creates a uniquely named folder, resolves and writes files below it, and deletes the tree on
 * destruction. Paths are held as UTF-8 strings and turned into filesystem paths at each use.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nimbix::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("nimbix-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name already taken, so another random number is tried,
    // up to 100 times.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.u8string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must.
  fs::remove_all(fs::u8path(path_), ec);
}

// Names and paths are UTF-8 text, also on Windows, where a narrow path is in the ANSI code page.
std::string TempDir::File(const std::string& name) const {
  return (fs::u8path(path_) / fs::u8path(name)).u8string();
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  fs::path p = fs::u8path(path_) / fs::u8path(name);
  fs::create_directories(p.parent_path());
  // Binary mode keeps LF from turning into CRLF on Windows; the stream's destructor flushes the
  // file before the caller can use the path.
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.u8string();
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NativePath(std::string path) {
#if defined(_WIN32)
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

}  // namespace nimbix::test
