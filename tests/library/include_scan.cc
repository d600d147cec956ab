#include "include_scan.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace nimbix::test {
namespace fs = std::filesystem;

std::vector<IncludeLine> ReadIncludes(const std::string& dir) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  static const std::set<std::string> kExtensions = {".h",  ".hh",  ".hpp", ".c",
                                                    ".cc", ".cpp", ".inc"};
  std::vector<IncludeLine> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || kExtensions.count(entry.path().extension().string()) == 0) {
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (std::regex_search(line, match, kInclude)) {
        found.push_back({entry.path().string(), number, match[2].str(), match[1].str() == "\""});
      }
    }
  }
  return found;
}

}  // namespace nimbix::test
