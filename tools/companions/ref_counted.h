// Reference counting shared by the stand-ins' objects: the count starts at 1 for the caller
// that created the object, and the last release deletes it.
#pragma once

#include <atomic>

#include "config/companion_interfaces.h"

// Entry points of the stand-ins are the only symbols they export.
#ifdef _WIN32
#define NIMBIX_COMPANION_EXPORT extern "C" __declspec(dllexport)
#else
#define NIMBIX_COMPANION_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace nimbix::companions {

template <typename Impl, typename Interface>
class RefCounted : public Interface {
 public:
  HRESULT QueryInterface(const InterfaceId& iid, void** object) override {
    if (object == nullptr) return kE_POINTER;
    if (iid == kIID_IUnknown || iid == Impl::kInterfaceId) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return kS_OK;
    }
    *object = nullptr;
    return kE_NOINTERFACE;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete static_cast<Impl*>(this);
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace nimbix::companions
