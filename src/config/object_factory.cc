/*
 * Loads two factory modules on demand and passes creation requests to them. FactoryCreate and both
 * loaded queries call EnsureLoaded first; after its single attempt the module fields no longer
 * change, so they are read without the lock.
 */
#include "config/object_factory.h"

#include <new>
#include <utility>

namespace nimbix {

CObjectFactory::CObjectFactory(CompanionSearch search) : search_(std::move(search)) {}

// Objects created by the modules must be released before this runs, because their code lives in
// the modules being unloaded.
CObjectFactory::~CObjectFactory() {
  platform::UnloadModule(base_.handle);
  platform::UnloadModule(conf_.handle);
}

// A module that is not found or is refused leaves *module with its null defaults, which
// FactoryCreate skips.
void CObjectFactory::LoadModule(const char* base_name, Module* module) {
  std::string path;
  ModuleSource source;
  if (!FindCompanionModule(search_, base_name, &path, &source)) return;
  platform::ModuleHandle handle = LoadTrustedModule(path, source);
  if (handle == nullptr) return;
  module->path = std::move(path);
  module->handle = handle;
  module->create_object = reinterpret_cast<CompanionCreateObjectFn>(
      platform::ModuleSymbol(handle, kCreateObjectSymbol));
  module->init_libs =
      reinterpret_cast<CompanionInitLibsFn>(platform::ModuleSymbol(handle, kInitLibsSymbol));
}

void CObjectFactory::EnsureLoaded() {
  // A second thread waits here until the first attempt is over, so it never sees half-filled
  // modules.
  std::lock_guard<std::mutex> hold(lock_);
  if (load_attempted_) return;
  // The attempt counts even when it fails part-way (an allocation in the search): later
  // requests never search again.
  load_attempted_ = true;
  try {
    LoadModule(kBaseModuleName, &base_);
    LoadModule(kConfModuleName, &conf_);
  } catch (...) {
  }
}

HRESULT CObjectFactory::FactoryCreate(const InterfaceId& iid, void** object) {
  EnsureLoaded();
  if (base_.create_object != nullptr) {
    const HRESULT hr = base_.create_object(&iid, object);
    // Only an exact 0 ends the search; after any other result the configuration module is asked,
    // and its answer replaces this one.
    if (hr == kS_OK) return hr;
  }
  if (conf_.create_object != nullptr) return conf_.create_object(&iid, object);
  return kE_NOTIMPL;
}

bool CObjectFactory::base_loaded() {
  EnsureLoaded();
  return base_.handle != nullptr;
}

bool CObjectFactory::conf_loaded() {
  EnsureLoaded();
  return conf_.handle != nullptr;
}

CObjectFactory& ProcessObjectFactory() {
  static CObjectFactory factory(DefaultCompanionSearch());
  return factory;
}

HRESULT FactoryCreate(const InterfaceId& iid, void** object) {
  try {
    return ProcessObjectFactory().FactoryCreate(iid, object);
  } catch (...) {
    return kE_OUTOFMEMORY;  // the factory itself could not be made
  }
}

}  // namespace nimbix
