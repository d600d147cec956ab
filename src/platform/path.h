// Path operations of the shell, with '/' as the separator.
//
// A relative step that Windows writes as "..\\..\\name" is written "../../name" here
// (kPathSeparator); backslash is an ordinary file-name character on this platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbix::platform {

constexpr char kPathSeparator = '/';

// Longest path PathAppend produces (the system's PATH_MAX, terminator excluded).
constexpr size_t kMaxPathLength = 4095;

// The shell's path-append: joins `more` to *path with one separator (leading separators of
// `more` are skipped, so it is always appended) and folds the result lexically: empty and "."
// components are dropped and ".." removes the component before it, whether that names a
// folder or a file ("/opt/p/lib/libNimbix.so" + "../liba.so" is "/opt/p/lib/liba.so"). ".."
// never climbs above the root of an absolute path and is dropped at the start of a relative
// one. No trailing separator is kept except for the root itself. False, with *path unchanged,
// when the result would exceed kMaxPathLength or memory runs out. Touches no file.
[[nodiscard]] bool PathAppend(std::string* path, std::string_view more) noexcept;

// The wildcard file-spec match: true when the whole of `name` matches `pattern`, where '*'
// matches any run of characters (also none), '?' exactly one character, and ASCII letters
// compare without regard to case. No other character is special.
bool WildcardMatch(std::string_view name, std::string_view pattern) noexcept;

}  // namespace nimbix::platform
