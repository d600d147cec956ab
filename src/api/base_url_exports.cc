// GetOrSetCurrentBaseUrl: the host's access to the three base-URL slots, in the thread's ANSI
// code page.
#include <algorithm>
#include <string>

#include "api/export_guard.h"
#include "api/text_arguments.h"
#include "config/base_urls.h"
#include "nimbix/nimbix.h"
#include "platform/text.h"

extern "C" int32_t GetOrSetCurrentBaseUrl(NimbixChar16* text, int32_t count, int32_t which,
                                          int32_t set) {
  if (text == nullptr) return 0;
  if (count == 0 && set == 0) return 0;
  if (which < 0 || which >= nimbix::kBaseUrlSlotCount) return 0;
  // A negative count writes nothing, so a read succeeds whatever text points at.
  if (set == 0 && count < 0) return 1;
  // A resource id is not a buffer: writing there could only crash the host.
  if (set == 0 && nimbix::platform::IsResourceIdText(text)) return 0;
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    if (set != 0) {
      // A resource id reads as empty text: the library has no string table.
      std::string ansi;
      if (!nimbix::TextArgumentToAnsi(text, &ansi)) return 0;
      return nimbix::SetBaseUrl(which, ansi) ? 1 : 0;
    }
    std::string ansi;
    std::u16string wide;
    if (!nimbix::GetBaseUrl(which, &ansi) || !nimbix::platform::AnsiToUtf16(ansi, &wide)) return 0;
    const size_t n = std::min(wide.size(), static_cast<size_t>(count) - 1);
    std::copy_n(wide.data(), n, text);
    text[n] = u'\0';
    return 1;
  });
}
