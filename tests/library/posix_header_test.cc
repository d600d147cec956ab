// Only the platform layer talks to the operating system: everything else is plain C++, so
// another platform's layer can be put in without touching it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "posix_header_scan.h"
#include "support/temp_dir.h"

namespace nimbix::test {
namespace {

TEST(PosixHeaders, ClassifiesSystemHeaders) {
  for (const char* name :
       {"dlfcn.h", "unistd.h", "iconv.h", "sys/stat.h", "sys/random.h", "fcntl.h", "pthread.h",
        "langinfo.h", "link.h", "netinet/in.h", "windows.h", "winsock2.h", "bcrypt.h", "io.h"}) {
    EXPECT_TRUE(IsPosixHeader(name)) << name;
  }
  // Near misses: stdio.h and errno.h are standard C, util/sys.h does not start with a listed
  // folder, and openssl/evp.h and zlib.h belong to libraries.
  for (const char* name : {"cstdio", "stdio.h", "string.h", "locale.h", "errno.h", "time.h",
                           "platform/file.h", "util/sys.h", "openssl/evp.h", "zlib.h", "wchar.h"}) {
    EXPECT_FALSE(IsPosixHeader(name)) << name;
  }
}

// Of the six files, four must be reported; src/platform/c.cc is exempt and notes.txt has no source
// extension.
TEST(PosixHeaders, ScannerFindsIncludesOutsideThePlatformLayer) {
  TempDir root;
  root.Write("src/util/a.cc", "#include <cstdio>\n#include <sys/stat.h>\n");
  root.Write("src/query/b.h", "// #include <unistd.h> in a comment\n#  include \"unistd.h\"\n");
  root.Write("src/platform/c.cc", "#include <dlfcn.h>\n");
  root.Write("src/platform_extra/d.cc", "#include <fcntl.h>\n");
  root.Write("include/nimbix/e.h", "#include <pthread.h>\n");
  root.Write("src/util/notes.txt", "#include <unistd.h>\n");
  std::vector<std::string> found = FindPosixIncludes(root.path());
  // Directory iteration has no fixed order, so the result is sorted to match expected, which is
  // written in sorted order.
  std::sort(found.begin(), found.end());
  // Paths as the scanner reports them, with the platform's separators.
  const auto at = [&](const char* relative) {
    return std::filesystem::path(root.path() + "/" + relative).make_preferred().string();
  };
  const std::vector<std::string> expected = {
      at("include/nimbix/e.h") + ":1: pthread.h",
      at("src/platform_extra/d.cc") + ":1: fcntl.h",
      at("src/query/b.h") + ":2: unistd.h",
      at("src/util/a.cc") + ":2: sys/stat.h",
  };
  EXPECT_EQ(found, expected);
}

TEST(PosixHeaders, OnlyThePlatformLayerIncludesThem) {
  std::vector<std::string> found = FindPosixIncludes(NIMBIX_SOURCE_DIR);
  // One failure is added per include found, so a single run lists them all.
  for (const std::string& where : found) ADD_FAILURE() << where;
}

}  // namespace
}  // namespace nimbix::test
