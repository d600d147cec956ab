// Loadable modules: the dynamic linker behind the companion modules, the network library and
// this library's own location.
#pragma once

#include <string>
#include <string_view>

namespace nimbix::platform {

// A loaded module (the dynamic linker's handle, an HMODULE on Windows); null means none.
using ModuleHandle = void*;

// Loads the module file at a native (UTF-8) path, resolving all its symbols now and keeping
// them out of the global namespace (dlopen; LoadLibraryExW on Windows, where an absolute path's
// own folder is searched for the DLLs it imports and no error box is shown). Returns null when
// it cannot be loaded. Every successful call takes one reference, released by UnloadModule.
ModuleHandle LoadModule(const std::string& path) noexcept;

// Address of the exported symbol `name` of a loaded module, or null when it has none.
void* ModuleSymbol(ModuleHandle module, const char* name) noexcept;

// Drops one reference taken by LoadModule; null is ignored.
void UnloadModule(ModuleHandle module) noexcept;

// Whether a module whose file name (the last path component) is `file_name` is loaded in the
// process; when it is and full_path is not null, stores the absolute path of the loaded file.
// Names compare exactly on POSIX systems and without regard to case on Windows, as the file
// systems do. Does not take a reference.
[[nodiscard]] bool FindLoadedModule(std::string_view file_name, std::string* full_path) noexcept;

// Absolute path of the file this code was loaded from: libNimbix.so (Nimbix.dll) inside the
// library, the executable when the code is linked statically. Empty when it cannot be found.
std::string OwnModulePath() noexcept;

// The platform's file name of a module known by its base name, the name CMake and the linker
// give a shared library of that name: on Windows "lingua64" gives "lingua64.dll" and a name
// that ends in ".dll" (any case) stays as it is; on POSIX systems "lingua64" and
// "lingua64.dll" give "liblingua64.so". Empty when memory runs out.
std::string ModuleFileName(std::string_view base_name) noexcept;

// The trust check applied before a module found by a search is loaded: true when `path`,
// after following symbolic links, is a regular file that nobody but trusted accounts may
// change, in a folder that nobody but them may change either (whoever may change the folder
// may swap the file).
//   - POSIX: file and folder owned by root or the effective user, not writable by group or
//     others.
//   - Windows: file and folder owned by SYSTEM, Administrators, TrustedInstaller or the user
//     this process runs as, with a DACL (a missing one grants everyone everything) whose
//     allow entries give no other SID the right to write, append, delete, or change the
//     permissions or owner (for the folder also to add or delete files inside). Deny entries
//     are not relied upon. Wine keeps a file's DACL as its Unix mode: the owner and SYSTEM get
//     full access and Everyone gets write rights exactly when the "others" write bit is set, so
//     there a group-writable file or folder passes (measured with Wine 8: the Unix user's own
//     files report the Wine user as owner).
bool IsTrustedModuleFile(const std::string& path) noexcept;

}  // namespace nimbix::platform
