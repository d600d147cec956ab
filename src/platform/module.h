// Loadable modules: the dynamic linker behind the companion modules, the network library and
// this library's own location.
#pragma once

#include <string>
#include <string_view>

namespace nimbix::platform {

// A loaded module (the dynamic linker's handle); null means none.
using ModuleHandle = void*;

// Loads the module file at a native (UTF-8) path, resolving all its symbols now and keeping
// them out of the global namespace. Returns null when it cannot be loaded. Every successful
// call takes one reference, released by UnloadModule.
ModuleHandle LoadModule(const std::string& path) noexcept;

// Address of the exported symbol `name` of a loaded module, or null when it has none.
void* ModuleSymbol(ModuleHandle module, const char* name) noexcept;

// Drops one reference taken by LoadModule; null is ignored.
void UnloadModule(ModuleHandle module) noexcept;

// Whether a module whose file name (the last path component, compared exactly) is
// `file_name` is loaded in the process; when it is and full_path is not null, stores the
// absolute path of the loaded file. Does not take a reference.
[[nodiscard]] bool FindLoadedModule(std::string_view file_name, std::string* full_path) noexcept;

// Absolute path of the file this code was loaded from: libNimbix.so inside the library, the
// executable when the code is linked statically. Empty when it cannot be found.
std::string OwnModulePath() noexcept;

// The platform's file name of a module known by its base name: "lingua64" (or "lingua64.dll")
// gives "liblingua64.so", the name CMake and the linker give a shared library of that name.
// Empty when memory runs out.
std::string ModuleFileName(std::string_view base_name) noexcept;

// The trust check applied before a module found by a search is loaded: true when `path`,
// after following symbolic links, is a regular file owned by root or by the effective user,
// not writable by group or others, in a folder that is also owned by root or the effective
// user and not writable by group or others (whoever may change the folder may swap the file).
bool IsTrustedModuleFile(const std::string& path) noexcept;

}  // namespace nimbix::platform
