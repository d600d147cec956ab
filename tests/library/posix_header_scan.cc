#include "posix_header_scan.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace nimbix::test {
namespace fs = std::filesystem;

bool IsPosixHeader(const std::string& included) {
  static const std::set<std::string> kHeaders = {
      "aio.h",     "arpa/inet.h", "dirent.h",  "dlfcn.h",  "elf.h",       "fcntl.h",
      "fnmatch.h", "ftw.h",       "glob.h",    "grp.h",    "iconv.h",     "langinfo.h",
      "libgen.h",  "link.h",      "mqueue.h",  "netdb.h",  "nl_types.h",  "poll.h",
      "pthread.h", "pwd.h",       "regex.h",   "sched.h",  "semaphore.h", "spawn.h",
      "strings.h", "syslog.h",    "termios.h", "unistd.h", "utime.h",     "wordexp.h",
      "malloc.h",  "execinfo.h",  "ifaddrs.h", "err.h",    "error.h",     "features.h"};
  static const char* kFolders[] = {"sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/"};
  if (kHeaders.count(included) != 0) return true;
  for (const char* folder : kFolders) {
    if (included.rfind(folder, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> FindPosixIncludes(const std::string& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  static const std::set<std::string> kExtensions = {".h",  ".hh",  ".hpp", ".c",
                                                    ".cc", ".cpp", ".inc"};
  const fs::path platform = fs::path(root) / "src" / "platform";
  std::vector<std::string> found;
  for (const char* top : {"src", "include"}) {
    const fs::path dir = fs::path(root) / top;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || kExtensions.count(entry.path().extension().string()) == 0) {
        continue;
      }
      const fs::path relative = entry.path().lexically_relative(platform);
      if (!relative.empty() && *relative.begin() != "..") continue;  // inside src/platform
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (std::regex_search(line, match, kInclude) && IsPosixHeader(match[1].str())) {
          found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " +
                          match[1].str());
        }
      }
    }
  }
  return found;
}

}  // namespace nimbix::test
