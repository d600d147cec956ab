// The App Paths entries of the host product.
//
// Windows keeps a program's install folder in the value "Path" of the key
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<program>; the Windows build reads
// it from the registry's 64-bit view. POSIX systems have no registry, so there the same values
// come from a small settings file, one "<program>=<folder>" a line:
//   - the file named by the environment variable NIMBIX_APP_PATHS, when it is set;
//   - otherwise "$XDG_CONFIG_HOME/nimbix/app-paths", or "$HOME/.config/nimbix/app-paths" when
//     XDG_CONFIG_HOME is unset or empty.
// Blank lines and lines starting with '#' are ignored; program names compare without regard
// to ASCII case (as registry keys do); white space around names and values is dropped. The
// first matching line wins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbix::platform {

#ifdef _WIN32
// Longest value the registry read accepts: 520 bytes of registry data, that is 259 UTF-16
// units and the terminator.
constexpr size_t kMaxAppPathBytes = 520;

// The key under HKLM that holds the value of `program`; empty when memory runs out.
std::string AppPathsKey(std::string_view program) noexcept;
#else
// Longest value the settings file may give, in bytes (terminator excluded).
constexpr size_t kMaxAppPathLength = 519;

// The settings file the App Paths values are read from now (see above); empty when neither
// NIMBIX_APP_PATHS nor a home folder is known, or when memory runs out.
std::string AppPathsFile() noexcept;
#endif

// Reads the App Paths "Path" value of `program` (e.g. "Tavrixsafe.exe") as a native path.
// False, with *value unchanged, when the key or the value is missing or not a text, the value
// is empty or it is longer than the bound above.
[[nodiscard]] bool ReadAppPathValue(std::string_view program, std::string* value) noexcept;

}  // namespace nimbix::platform
