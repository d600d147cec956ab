// The utility module of the host product (TavrixUtil64): the reader of its protected data
// files.
#pragma once

#include <mutex>

#include "config/companion_interfaces.h"
#include "config/companion_search.h"
#include "platform/module.h"

namespace nimbix {

// The utility module, searched for and loaded on the first request (one attempt for the life
// of the object) and unloaded when the object goes.
class CUtilityModule {
 public:
  explicit CUtilityModule(CompanionSearch search);
  ~CUtilityModule();
  CUtilityModule(const CUtilityModule&) = delete;
  CUtilityModule& operator=(const CUtilityModule&) = delete;

  // Creates the protected-file reader (*object is an IProtectedFileReader*); E_NOTIMPL when
  // the module or its entry point is missing.
  [[nodiscard]] HRESULT UtilCreateObject(void** object);

 private:
  void EnsureLoaded();

  CompanionSearch search_;
  std::mutex lock_;
  bool load_attempted_ = false;
  platform::ModuleHandle handle_ = nullptr;
  CompanionCreateObjectFn create_object_ = nullptr;
};

// The process-wide utility module over this library's own location, created on first use and
// released at unload.
CUtilityModule& ProcessUtilityModule();

// UtilCreateObject of the process-wide utility module.
[[nodiscard]] HRESULT UtilCreateObject(void** object);

}  // namespace nimbix
