// The item-array family of the C interface.
#include "api/export_guard.h"
#include "api/query_item_array.h"
#include "nimbix/nimbix.h"

namespace {

nimbix::CQueryItemArray* ToArray(NimbixItemArrayHandle array) {
  return reinterpret_cast<nimbix::CQueryItemArray*>(array);
}

}  // namespace

extern "C" {

NimbixItemArrayHandle CloudQueryCreateItemArray(void) {
  return nimbix::Guarded<NimbixItemArrayHandle>(nullptr, [] {
    return reinterpret_cast<NimbixItemArrayHandle>(new nimbix::CQueryItemArray());
  });
}

int32_t CloudQueryDestroyItemArray(NimbixItemArrayHandle array) {
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    if (array == nullptr) return 0;
    delete ToArray(array);
    return 1;
  });
}

int32_t CloudQueryAppendItemArray(NimbixItemArrayHandle array, NimbixItemHandle item) {
  return nimbix::Guarded<int32_t>(0, [&]() -> int32_t {
    if (array == nullptr || item == nullptr) return 0;
    return ToArray(array)->Append(*reinterpret_cast<const nimbix::CQueryItem*>(item)) ? 1 : 0;
  });
}

int32_t CloudQueryGetItemArraySize(NimbixItemArrayHandle array) {
  return nimbix::Guarded<int32_t>(-1, [&]() -> int32_t {
    if (array == nullptr) return -1;
    return static_cast<int32_t>(ToArray(array)->size());
  });
}

NimbixItemHandle CloudQueryGetItemHandleFromItemArray(NimbixItemArrayHandle array, int32_t index) {
  return nimbix::Guarded<NimbixItemHandle>(nullptr, [&]() -> NimbixItemHandle {
    if (array == nullptr || index < 0) return nullptr;
    return reinterpret_cast<NimbixItemHandle>(ToArray(array)->At(static_cast<size_t>(index)));
  });
}

}  // extern "C"
