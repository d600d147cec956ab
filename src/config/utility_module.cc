/*
 * Loads the utility module lazily and creates protected-file readers through its exported entry
 * point. UtilCreateObject goes through EnsureLoaded each time, and the outcome of the first
 * attempt, good or bad, holds for the object's life.
 */
#include "config/utility_module.h"

#include <string>
#include <utility>

#include "config/module_trust.h"

namespace nimbix {

CUtilityModule::CUtilityModule(CompanionSearch search) : search_(std::move(search)) {}

CUtilityModule::~CUtilityModule() {
  // Readers run the module's code, so they must be released before this object goes.
  platform::UnloadModule(handle_);
}

void CUtilityModule::EnsureLoaded() {
  std::lock_guard<std::mutex> hold(lock_);
  if (load_attempted_) return;
  // Set before the work starts, so a failure or an exception also uses up the single attempt.
  load_attempted_ = true;
  try {
    std::string path;
    ModuleSource source;
    if (!FindCompanionModule(search_, kUtilModuleName, &path, &source)) return;
    if (source == ModuleSource::kAppPath) {
      // A module from the App Paths folder is never taken from a copy already loaded.
      handle_ = LoadTrustedModule(path, source);
    } else {
      handle_ = LoadGuardedModule(path, source);
    }
    if (handle_ != nullptr) {
      create_object_ = reinterpret_cast<CompanionCreateObjectFn>(
          platform::ModuleSymbol(handle_, kCreateObjectSymbol));
    }
  } catch (...) {
  }
}

HRESULT CUtilityModule::UtilCreateObject(void** object) {
  EnsureLoaded();
  // Read without the lock: EnsureLoaded has just passed through it, and the pointer does not
  // change after the first attempt.
  if (create_object_ == nullptr) return kE_NOTIMPL;
  return create_object_(&kIID_IProtectedFileReader, object);
}

CUtilityModule& ProcessUtilityModule() {
  static CUtilityModule module(DefaultCompanionSearch());
  return module;
}

HRESULT UtilCreateObject(void** object) {
  try {
    return ProcessUtilityModule().UtilCreateObject(object);
  } catch (...) {
    return kE_OUTOFMEMORY;
  }
}

}  // namespace nimbix
