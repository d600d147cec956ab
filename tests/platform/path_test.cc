#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbix::platform {
namespace {

struct AppendCase {
  const char* path;
  const char* more;
  const char* expected;
};

TEST(PathAppend, JoinsAndFoldsDotDot) {
  const AppendCase kCases[] = {
#ifndef _WIN32
      // How the companion modules are found beside and above this library.
      {"/opt/p/lib/libNimbix.so", "../libTavrixbase64.so", "/opt/p/lib/libTavrixbase64.so"},
      {"/opt/p/lib/libNimbix.so", "../../liblingua64.so", "/opt/p/liblingua64.so"},
      {"/opt/p/liblingua64.so", "..", "/opt/p"},
      {"/opt/p/lang/zh", "fullsweep", "/opt/p/lang/zh/fullsweep"},
      {"/opt/p/lang/zh/fullsweep", "fsurls.dat", "/opt/p/lang/zh/fullsweep/fsurls.dat"},
      // Separators.
      {"/a/", "b", "/a/b"},
      {"/a", "/b", "/a/b"},
      {"/a", "//b//c/", "/a/b/c"},
      {"/a//b/./c", "", "/a/b/c"},
      {"/a", "b\\c", "/a/b\\c"},  // a backslash is part of a name here
      // Folding limits.
      {"/a", "../../../x", "/x"},
      {"/", "..", "/"},
      {"/", "", "/"},
      {"/a/b", "./c/.", "/a/b/c"},
      {"/a/b", "c/../../d", "/a/d"},
      {"/a", "...", "/a/..."},
      {"/a", "..b", "/a/..b"},
      // Relative paths.
      {"a/b", "c", "a/b/c"},
      {"a/b", "../../../c", "c"},
      {"a", "..", ""},
      {"", "x/y", "x/y"},
      {"", "/x/../y", "/y"},
#else
      // How the companion modules are found beside and above this library; the callers write
      // the relative steps with '/', which is a separator on Windows too.
      {"C:\\p\\lib\\Nimbix.dll", "..\\Tavrixbase64.dll", "C:\\p\\lib\\Tavrixbase64.dll"},
      {"C:\\p\\lib\\Nimbix.dll", "..\\..\\lingua64.dll", "C:\\p\\lingua64.dll"},
      {"C:\\p\\lib\\Nimbix.dll", "../../lingua64.dll", "C:\\p\\lingua64.dll"},
      {"C:\\p\\lingua64.dll", "..", "C:\\p"},
      {"C:\\p\\lang\\zh", "fullsweep", "C:\\p\\lang\\zh\\fullsweep"},
      // Separators: both are read, backslash is written.
      {"C:\\a\\", "b", "C:\\a\\b"},
      {"C:\\a", "\\b", "C:\\a\\b"},
      {"C:\\a", "//b\\/c\\", "C:\\a\\b\\c"},
      {"C:/a//b/./c", "", "C:\\a\\b\\c"},
      {"/a", "b", "\\a\\b"},
      // Roots: a drive, a drive-relative path, the current drive's root and a share.
      {"C:\\a", "..\\..\\..\\x", "C:\\x"},
      {"C:\\", "..", "C:\\"},
      {"c:", "a", "c:a"},
      {"C:a", "..\\..\\b", "C:b"},
      {"\\a", "..\\..", "\\"},
      {"\\\\server\\share\\dir", "..\\..\\x", "\\\\server\\share\\x"},
      {"\\\\server\\share", "", "\\\\server\\share"},
      {"C:\\a", "...", "C:\\a\\..."},
      // Relative paths.
      {"a\\b", "c", "a\\b\\c"},
      {"a\\b", "..\\..\\..\\c", "c"},
      {"a", "..", ""},
      {"", "x/y", "x\\y"},
      {"", "C:\\x\\..\\y", "C:\\y"},
#endif
  };
  for (const AppendCase& c : kCases) {
    std::string path = c.path;
    ASSERT_TRUE(PathAppend(&path, c.more)) << c.path << " + " << c.more;
    EXPECT_EQ(path, c.expected) << c.path << " + " << c.more;
  }
}

TEST(PathAppend, RefusesResultsLongerThanTheLimit) {
  const std::string root(1, kPathSeparator);
  const std::string longest = root + std::string(kMaxPathLength - 1, 'a');
  std::string path = root;
  ASSERT_TRUE(PathAppend(&path, longest));
  EXPECT_EQ(path.size(), kMaxPathLength);

  std::string before = path;
  EXPECT_FALSE(PathAppend(&path, "b"));
  EXPECT_EQ(path, before);

  // Folding happens before the length test: a step back makes room again.
  EXPECT_TRUE(PathAppend(&path, "../b"));
  EXPECT_EQ(path, root + "b");
}

struct MatchCase {
  const char* name;
  const char* pattern;
  bool matches;
};

TEST(PathFileName, IsTheLastComponent) {
  EXPECT_EQ(PathFileName("/opt/p/libNimbix.so"), "libNimbix.so");
  EXPECT_EQ(PathFileName("name"), "name");
  EXPECT_EQ(PathFileName("/opt/p/"), "");
  EXPECT_EQ(PathFileName(""), "");
#ifdef _WIN32
  EXPECT_EQ(PathFileName("C:\\p\\Nimbix.dll"), "Nimbix.dll");
  EXPECT_EQ(PathFileName("C:\\p/lib\\x.dll"), "x.dll");
#else
  EXPECT_EQ(PathFileName("/opt/a\\b.so"), "a\\b.so");  // a backslash is part of a name here
#endif
}

TEST(WildcardMatch, MatchesWholeNamesWithoutRegardToCase) {
  const MatchCase kCases[] = {
      // The signature-block patterns.
      {"meta-inf/cert.rsa", "*.rsa", true},
      {"META-INF/CERT.RSA", "*.rsa", true},
      {"meta-inf/cert.rsa", "*.RSA", true},
      {"meta-inf/a.dsa", "*.dsa", true},
      {"meta-inf/a.ec", "*.ec", true},
      {".rsa", "*.rsa", true},
      {"rsa", "*.rsa", false},
      {"cert.rsa.bak", "*.rsa", false},
      {"cert.rs", "*.rsa", false},
      {"cert.ecx", "*.ec", false},
      // Question marks take exactly one character.
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abbc", "a?c", false},
      {"", "?", false},
      {"a", "?", true},
      // Stars take any run, none included, and need backtracking.
      {"", "*", true},
      {"", "**", true},
      {"", "", true},
      {"a", "", false},
      {"aaa", "a*a*a", true},
      {"aa", "a*a*a", false},
      {"abcabd", "*abd", true},
      {"x.rsa", "*.rsa*", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
      {"mississippi", "*?s*?p?", true},
      // Only ASCII letters fold; other bytes compare exactly.
      {"\xc3\xa9.rsa", "\xc3\x89.rsa", false},
      {"[a].rsa", "[a].RSA", true},
      {"b.rsa", "[ab].rsa", false},
  };
  for (const MatchCase& c : kCases) {
    EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.matches)
        << '"' << c.name << "\" against \"" << c.pattern << '"';
  }
}

TEST(WildcardMatch, ManyStarsStayFast) {
  // A naive recursive matcher needs exponential time here.
  const std::string name(2000, 'a');
  const std::string pattern = std::string(50, '*') + "a*" + std::string(30, '*') + "b";
  EXPECT_FALSE(WildcardMatch(name, pattern));
  EXPECT_TRUE(WildcardMatch(name + "b", pattern));
}

}  // namespace
}  // namespace nimbix::platform
