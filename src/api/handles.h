// The only casts between the public header's opaque handles and the C++ objects they stand
// for: a handle is a pointer to the object itself, so a cast changes the type and nothing else.
#pragma once

#include "nimbix/nimbix.h"

namespace nimbix {

class CCloudQuery;
class CQueryItem;
class CQueryItemArray;
class CSoUploader;

inline CCloudQuery* FromHandle(NimbixSessionHandle handle) {
  return reinterpret_cast<CCloudQuery*>(handle);
}
inline CQueryItem* FromHandle(NimbixItemHandle handle) {
  return reinterpret_cast<CQueryItem*>(handle);
}
inline CQueryItemArray* FromHandle(NimbixItemArrayHandle handle) {
  return reinterpret_cast<CQueryItemArray*>(handle);
}
inline CSoUploader* FromHandle(NimbixUploadHandle handle) {
  return reinterpret_cast<CSoUploader*>(handle);
}

inline NimbixSessionHandle ToHandle(CCloudQuery* object) {
  return reinterpret_cast<NimbixSessionHandle>(object);
}
inline NimbixItemHandle ToHandle(CQueryItem* object) {
  return reinterpret_cast<NimbixItemHandle>(object);
}
inline NimbixItemArrayHandle ToHandle(CQueryItemArray* object) {
  return reinterpret_cast<NimbixItemArrayHandle>(object);
}
inline NimbixUploadHandle ToHandle(CSoUploader* object) {
  return reinterpret_cast<NimbixUploadHandle>(object);
}

}  // namespace nimbix
