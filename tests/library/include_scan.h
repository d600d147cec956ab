// Reads the #include lines of the C and C++ files of a source tree.
#pragma once

#include <string>
#include <vector>

namespace nimbix::test {

struct IncludeLine {
  std::string file;  // path of the including file
  int line = 0;      // 1-based
  std::string name;  // as written between the quotes or brackets
  bool quoted = false;
};

// Every #include of the C and C++ files below dir (none when dir does not exist), in no
// particular order.
std::vector<IncludeLine> ReadIncludes(const std::string& dir);

}  // namespace nimbix::test
