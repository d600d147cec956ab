// The item-array family of the C interface.
#include "api/export_guard.h"
#include "api/handles.h"
#include "api/query_item_array.h"
#include "nimbix/nimbix.h"

using nimbix::FromHandle;
using nimbix::Guarded;

extern "C" {

NimbixItemArrayHandle CloudQueryCreateItemArray(void) {
  return Guarded<NimbixItemArrayHandle>(
      nullptr, [] { return nimbix::ToHandle(new nimbix::CQueryItemArray()); });
}

int32_t CloudQueryDestroyItemArray(NimbixItemArrayHandle array) {
  if (array == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    // The handle is the object's own address, so it dangles once this returns and must not be
    // passed to any export again.
    delete FromHandle(array);
    return 1;
  });
}

int32_t CloudQueryAppendItemArray(NimbixItemArrayHandle array, NimbixItemHandle item) {
  if (array == nullptr || item == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return FromHandle(array)->Append(*FromHandle(item)) ? 1 : 0; });
}

int32_t CloudQueryGetItemArraySize(NimbixItemArrayHandle array) {
  // A null array gives -1, which keeps it apart from an empty array, whose size is 0.
  if (array == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return static_cast<int32_t>(FromHandle(array)->size()); });
}

NimbixItemHandle CloudQueryGetItemHandleFromItemArray(NimbixItemArrayHandle array, int32_t index) {
  // A negative index is stopped before the cast to size_t, where -1 would turn into the largest
  // possible index. The upper bound is left to At, whose pointer becomes the handle as it is.
  if (array == nullptr || index < 0) return nullptr;
  return Guarded<NimbixItemHandle>(
      nullptr, [&] { return nimbix::ToHandle(FromHandle(array)->At(static_cast<size_t>(index))); });
}

}  // extern "C"
