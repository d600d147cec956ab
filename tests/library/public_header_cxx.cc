// Compiled as strict C++ without the library's build definitions, as a host includes it.
#include "nimbix/nimbix.h"

#include <type_traits>

#ifdef _WIN32
// The size is checked as well because C++ gives wchar_t no fixed width.
static_assert(std::is_same_v<NimbixChar16, wchar_t> && sizeof(wchar_t) == 2,
              "UTF-16 text is wchar_t on Windows");
#else
static_assert(std::is_same_v<NimbixChar16, char16_t>, "UTF-16 text is char16_t on POSIX");
#endif
static_assert(!std::is_same_v<NimbixSessionHandle, NimbixItemHandle> &&
                  !std::is_same_v<NimbixItemHandle, NimbixItemArrayHandle> &&
                  !std::is_same_v<NimbixItemArrayHandle, NimbixUploadHandle>,
              "each handle kind is its own type");
// The operand of decltype is not evaluated, so the whole signature is checked without linking the
// library; a changed parameter or return type stops the build here.
static_assert(std::is_same_v<decltype(&CloudQuerySetItemFileInfoTeloInfo),
                             int32_t (*)(NimbixItemHandle, const NimbixChar16*, int32_t, uint32_t,
                                         const NimbixChar16*, intptr_t, intptr_t)>,
              "reserved arguments are pointer-sized integers");
