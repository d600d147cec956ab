// Finds includes of operating-system headers outside the platform layer.
#pragma once

#include <string>
#include <vector>

namespace nimbix::test {

// Whether an included name ("sys/stat.h", "dlfcn.h", "windows.h") is a POSIX, Linux or
// Windows system header rather than a C or C++ standard one.
bool IsPosixHeader(const std::string& included);

// Scans the C and C++ files below root/src (except root/src/platform) and root/include and
// returns "file:line: header" for every POSIX header they include.
std::vector<std::string> FindPosixIncludes(const std::string& root);

}  // namespace nimbix::test
