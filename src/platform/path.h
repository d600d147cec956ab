// Path operations of the shell.
//
// Windows separates path components with '\\' and also accepts '/'; a drive ("C:\\"), a share
// ("\\\\server\\share") or a leading separator starts an absolute path. On POSIX systems the
// separator is '/' alone and backslash is an ordinary file-name character, so a relative step
// that Windows writes as "..\\..\\name" is written "../../name" there; '/' is a separator on
// both, so "../../name" serves both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbix::platform {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
// Longest path PathAppend produces: MAX_PATH (260) less the terminator, as the shell's.
constexpr size_t kMaxPathLength = 259;
#else
constexpr char kPathSeparator = '/';
// Longest path PathAppend produces (the system's PATH_MAX, terminator excluded).
constexpr size_t kMaxPathLength = 4095;
#endif

// Whether c separates path components: kPathSeparator, and '/' on Windows too.
constexpr bool IsPathSeparator(char c) noexcept {
  return c == kPathSeparator || c == '/';
}

// The last component of a path (all of it when it has no separator).
std::string_view PathFileName(std::string_view path) noexcept;

// The shell's path-append: joins `more` to *path with one kPathSeparator (leading separators
// of `more` are skipped, so it is always appended) and folds the result lexically: empty and
// "." components are dropped and ".." removes the component before it, whether that names a
// folder or a file ("/opt/p/lib/libNimbix.so" + "../liba.so" is "/opt/p/lib/liba.so",
// "C:\\p\\Nimbix.dll" + "..\\a.dll" is "C:\\p\\a.dll"). ".." never climbs above the root of
// an absolute path ("/", and on Windows "C:\\", "C:", "\\" or "\\\\server\\share") and is
// dropped at the start of a relative one. Separators come out as kPathSeparator. No trailing
// separator is kept except for the root itself. False, with *path unchanged, when the result
// would exceed kMaxPathLength or memory runs out. Touches no file.
[[nodiscard]] bool PathAppend(std::string* path, std::string_view more) noexcept;

// The wildcard file-spec match: true when the whole of `name` matches `pattern`, where '*'
// matches any run of characters (also none), '?' exactly one character, and ASCII letters
// compare without regard to case. No other character is special.
bool WildcardMatch(std::string_view name, std::string_view pattern) noexcept;

}  // namespace nimbix::platform
