/*
 * Classifies header names and lists where a source tree includes operating-system ones.
 * FindPosixIncludes takes the include lines that ReadIncludes collects below src and include,
 * drops those from files under src/platform, and passes the remaining names to IsPosixHeader.
 * Names are compared as written, so quotes or brackets make no difference.
 */
#include "posix_header_scan.h"

#include <filesystem>
#include <set>

#include "include_scan.h"

namespace nimbix::test {
namespace fs = std::filesystem;

bool IsPosixHeader(const std::string& included) {
  static const std::set<std::string> kHeaders = {
      "aio.h", "arpa/inet.h", "dirent.h", "dlfcn.h", "elf.h", "fcntl.h", "fnmatch.h", "ftw.h",
      "glob.h", "grp.h", "iconv.h", "langinfo.h", "libgen.h", "link.h", "mqueue.h", "netdb.h",
      "nl_types.h", "poll.h", "pthread.h", "pwd.h", "regex.h", "sched.h", "semaphore.h", "spawn.h",
      "strings.h", "syslog.h", "termios.h", "unistd.h", "utime.h", "wordexp.h", "malloc.h",
      "execinfo.h", "ifaddrs.h", "err.h", "error.h", "features.h",
      // Windows and its C runtime's own headers.
      "windows.h", "winsock2.h", "ws2tcpip.h", "bcrypt.h", "aclapi.h", "sddl.h", "io.h", "direct.h",
      "process.h", "shlwapi.h", "shlobj.h", "wincrypt.h", "winreg.h", "winbase.h", "winternl.h",
      "psapi.h", "tlhelp32.h"};
  static const char* kFolders[] = {"sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/"};
  if (kHeaders.count(included) != 0) return true;
  for (const char* folder : kFolders) {
    // Searching from position 0 accepts a match at the very start: "sys/stat.h" fits "sys/",
    // "util/sys/a.h" does not.
    if (included.rfind(folder, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> FindPosixIncludes(const std::string& root) {
  const fs::path platform = fs::path(root) / "src" / "platform";
  std::vector<std::string> found;
  for (const char* top : {"src", "include"}) {
    for (const IncludeLine& include : ReadIncludes((fs::path(root) / top).string())) {
      const fs::path relative = fs::path(include.file).lexically_relative(platform);
      // The comparison goes by path component: src/platform/c.cc becomes "c.cc" and is skipped,
      // src/platform_extra/d.cc becomes "../platform_extra/d.cc" and is scanned.
      if (!relative.empty() && *relative.begin() != "..") continue;  // inside src/platform
      if (IsPosixHeader(include.name)) {
        found.push_back(include.file + ":" + std::to_string(include.line) + ": " + include.name);
      }
    }
  }
  return found;
}

}  // namespace nimbix::test
