// Native (UTF-8) text to and from the UTF-16 of the Windows calls (internal to src/platform).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbix::platform {

// Strict UTF-8 -> UTF-16: false for malformed input (such a path names no file) or when memory
// runs out.
[[nodiscard]] bool ToWide(std::string_view utf8, std::wstring* out) noexcept;

// Strict UTF-16 -> UTF-8 of what a Windows call returned.
[[nodiscard]] bool FromWide(std::wstring_view wide, std::string* out) noexcept;

// The native form of a path a Windows call returned, without the prefix of an extended-length
// path ("\\\\?\\C:\\x" is "C:\\x", "\\\\?\\UNC\\s\\x" is "\\\\s\\x"). False when it
// is not valid UTF-16 or memory runs out.
[[nodiscard]] bool ReturnedPathToNative(std::wstring_view path, std::string* out) noexcept;

}  // namespace nimbix::platform
