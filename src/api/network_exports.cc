// InitTavrixNetBaseDll: loads the host's network library (once per process) and reloads the
// URL configuration of the host product.
#include <string>

#include "api/export_guard.h"
#include "api/text_arguments.h"
#include "config/url_configuration.h"
#include "nimbix/nimbix.h"
#include "platform/file.h"
#include "query/net_base_loader.h"

extern "C" int32_t InitTavrixNetBaseDll(const NimbixChar16* path) {
  if (path == nullptr) return 0;
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    std::string utf8;
    if (!nimbix::TextArgumentToUtf8(path, &utf8) || utf8.empty()) return 0;
    if (!nimbix::platform::PathExists(utf8)) return 0;
    nimbix::LoadUrlConfiguration();
    return nimbix::GetNetBaseLoader().Load(utf8.c_str());
  });
}
