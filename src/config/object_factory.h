// The object factory of the host product, split over its base module (Tavrixbase64) and its
// configuration module (Tavrixconf64): machine identifier, XML documents.
#pragma once

#include <mutex>
#include <string>

#include "config/companion_interfaces.h"
#include "config/companion_search.h"
#include "platform/module.h"

namespace nimbix {

// What the library asks of an object factory; the header settings take one so that tests can
// count or fail the requests.
class IObjectFactory {
 public:
  // Creates an object of the interface iid; 0 with *object set on success.
  [[nodiscard]] virtual HRESULT FactoryCreate(const InterfaceId& iid, void** object) = 0;

 protected:
  ~IObjectFactory() = default;
};

// The two factory modules, searched for and loaded on the first request (one attempt for the
// life of the object, whatever its outcome) and unloaded when the object goes.
class CObjectFactory final : public IObjectFactory {
 public:
  explicit CObjectFactory(CompanionSearch search);
  ~CObjectFactory();
  CObjectFactory(const CObjectFactory&) = delete;
  CObjectFactory& operator=(const CObjectFactory&) = delete;

  // The base module's CreateObject when it gives 0, otherwise the configuration module's
  // result; E_NOTIMPL when neither module is there.
  [[nodiscard]] HRESULT FactoryCreate(const InterfaceId& iid, void** object) override;

  // For tests: whether each module was found and loaded.
  bool base_loaded();
  bool conf_loaded();

 private:
  struct Module {
    std::string path;
    platform::ModuleHandle handle = nullptr;
    CompanionCreateObjectFn create_object = nullptr;
    CompanionInitLibsFn init_libs = nullptr;
  };

  void EnsureLoaded();
  void LoadModule(const char* base_name, Module* module);

  CompanionSearch search_;
  std::mutex lock_;
  bool load_attempted_ = false;
  Module base_;
  Module conf_;
};

// The process-wide factory over this library's own location, created on first use and
// released at unload.
CObjectFactory& ProcessObjectFactory();

// FactoryCreate of the process-wide factory.
[[nodiscard]] HRESULT FactoryCreate(const InterfaceId& iid, void** object);

}  // namespace nimbix
