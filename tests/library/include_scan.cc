/*
 * Walks a directory tree and collects the include directives it finds, each with its file and line
 * number. ReadIncludes picks files by extension and feeds them line by line to ParseInclude, which
 * judges a line without knowing the ones before it. A directive on a line of its own inside a
 * block comment or a disabled #if branch is therefore reported too.
 */
#include "include_scan.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

namespace nimbix::test {
namespace fs = std::filesystem;

namespace {

// Reads `#include <name>` or `#include "name"` (spaces allowed around '#'); false for any
// other line. Plain parsing: libstdc++'s <regex> trips gcc's -Wmaybe-uninitialized at -O2 under
// the sanitizers.
bool ParseInclude(const std::string& line, std::string* name, bool* quoted) {
  size_t at = 0;
  auto skip_space = [&] {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  };
  skip_space();
  if (at >= line.size() || line[at] != '#') return false;
  ++at;
  skip_space();
  // A lone '#' leaves at equal to line.size(), which compare accepts; the empty rest then differs
  // from "include".
  if (line.compare(at, 7, "include") != 0) return false;
  at += 7;
  skip_space();
  if (at >= line.size() || (line[at] != '<' && line[at] != '"')) return false;
  *quoted = line[at] == '"';
  const size_t start = ++at;
  const size_t end = line.find_first_of(">\"", start);
  if (end == std::string::npos || end == start) return false;
  *name = line.substr(start, end - start);
  return true;
}

}  // namespace

std::vector<IncludeLine> ReadIncludes(const std::string& dir) {
  static const std::set<std::string> kExtensions = {".h",  ".hh",  ".hpp", ".c",
                                                    ".cc", ".cpp", ".inc"};
  std::vector<IncludeLine> found;
  // recursive_directory_iterator throws on a missing directory, so this check is what turns one
  // into an empty result.
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || kExtensions.count(entry.path().extension().string()) == 0) {
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string name;
      bool quoted = false;
      if (ParseInclude(line, &name, &quoted))
        found.push_back({entry.path().string(), number, name, quoted});
    }
  }
  return found;
}

}  // namespace nimbix::test
