// The module trust hook and the guarded loader: the only ways a companion module found by a
// search gets into the process.
#pragma once

#include <string>

#include "platform/module.h"

namespace nimbix {

// Where a module file was found.
enum class ModuleSource {
  kLibraryFolder,  // beside this library
  kParentFolder,   // in the parent of this library's folder
  kAppPath,        // in the product folder named by the App Paths value
};

// The trust hook: true when the module file at path may be loaded. A module it lets through
// runs inside a security product, so every source gets the same strict test: a regular file
// (symbolic links followed) owned by root or by the user running the process, and neither the
// file nor the folder holding it writable by group or others.
bool ModuleTrusted(const std::string& path, ModuleSource source) noexcept;

// Loads the module file at path when the trust hook agrees. The path is resolved once and the
// resolved file is both judged and loaded, so a symbolic link swapped between the check and the
// load cannot bring in a file that was never judged. Null when nothing was loaded.
platform::ModuleHandle LoadTrustedModule(const std::string& path, ModuleSource source) noexcept;

// The guarded loader: when a module with the same file name is already loaded in the process,
// takes one more reference on that loaded copy (by its full path); otherwise loads path only
// when the trust hook agrees. Null when nothing was loaded.
platform::ModuleHandle LoadGuardedModule(const std::string& path, ModuleSource source) noexcept;

}  // namespace nimbix
