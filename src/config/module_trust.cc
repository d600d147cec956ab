/*
 * Puts a file check between finding a companion module and loading it. LoadGuardedModule first
 * looks for a loaded module of that file name and otherwise hands over to LoadTrustedModule, which
 * resolves, judges and loads in that order.
 */
#include "config/module_trust.h"

#include "platform/path.h"
#include "platform/resolved_path.h"

namespace nimbix {

bool ModuleTrusted(const std::string& path, ModuleSource /*source*/) noexcept {
  return platform::IsTrustedModuleFile(path);
}

platform::ModuleHandle LoadTrustedModule(const std::string& path, ModuleSource source) noexcept {
  // The function is noexcept, so an exception escaping from the string work would end the process;
  // it becomes a null handle instead.
  try {
    std::string resolved;
    if (!platform::ResolvePath(path, &resolved)) return nullptr;
    if (!ModuleTrusted(resolved, source)) return nullptr;
    return platform::LoadModule(resolved);
  } catch (...) {
    return nullptr;
  }
}

platform::ModuleHandle LoadGuardedModule(const std::string& path, ModuleSource source) noexcept {
  try {
    const std::string file_name(platform::PathFileName(path));
    std::string loaded_path;
    if (platform::FindLoadedModule(file_name, &loaded_path)) {
      return platform::LoadModule(loaded_path);
    }
    return LoadTrustedModule(path, source);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace nimbix
