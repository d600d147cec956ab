// Tavrixbase64 stand-in: the base half of the object factory. It makes the machine-identifier
// provider and nothing else, so every other interface falls through to Tavrixconf64.
//
// The identifier is the setting NIMBIX_COMPANION_MACHINE_ID when it is set and not empty,
// otherwise the system's own: the first line of /etc/machine-id, on Windows the MachineGuid
// value under HKLM\SOFTWARE\Microsoft\Cryptography; with neither the provider fails.
#include <cstdlib>
#include <new>
#include <string>

#include "os.h"
#include "ref_counted.h"
#include "utf.h"

namespace nimbix::companions {
namespace {

bool ReadMachineId(std::string* id) {
  const char* setting = std::getenv("NIMBIX_COMPANION_MACHINE_ID");
  if (setting != nullptr && *setting != '\0') {
    *id = setting;
    return true;
  }
  return os::SystemMachineId(id);
}

class MachineIdProvider final : public RefCounted<MachineIdProvider, IMachineIdProvider> {
 public:
  static constexpr InterfaceId kInterfaceId = kIID_IMachineIdProvider;

  HRESULT GetMachineId(char16_t* buffer, uint32_t capacity) override {
    if (buffer == nullptr) return kE_POINTER;
    try {
      std::string id;
      std::u16string wide;
      if (!ReadMachineId(&id) || !Utf8To16(id, &wide)) return kE_FAIL;
      if (wide.size() + 1 > capacity) return kE_INVALIDARG;
      wide.copy(buffer, wide.size());
      buffer[wide.size()] = u'\0';
      return kS_OK;
    } catch (...) {
      return kE_OUTOFMEMORY;
    }
  }
};

}  // namespace
}  // namespace nimbix::companions

using nimbix::companions::MachineIdProvider;

NIMBIX_COMPANION_EXPORT nimbix::HRESULT CreateObject(const nimbix::InterfaceId* iid,
                                                     void** object) {
  if (iid == nullptr || object == nullptr) return nimbix::kE_POINTER;
  *object = nullptr;
  if (*iid != nimbix::kIID_IMachineIdProvider) return nimbix::kE_NOINTERFACE;
  auto* provider = new (std::nothrow) MachineIdProvider();
  if (provider == nullptr) return nimbix::kE_OUTOFMEMORY;
  *object = static_cast<nimbix::IMachineIdProvider*>(provider);
  return nimbix::kS_OK;
}

NIMBIX_COMPANION_EXPORT nimbix::HRESULT InitLibs(void*) {
  return nimbix::kS_OK;
}
