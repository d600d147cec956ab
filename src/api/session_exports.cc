// The query-session family of the C interface: each export checks its arguments, converts
// text and forwards to CCloudQuery.
#include <string>

#include "api/export_guard.h"
#include "api/handles.h"
#include "api/query_item_array.h"
#include "api/text_arguments.h"
#include "nimbix/nimbix.h"
#include "query/cloud_query.h"

using nimbix::FromHandle;
using nimbix::Guarded;

extern "C" {

// The caller owns the returned session and releases it with CloudQueryDestroy; a null handle means
// none was created.
NimbixSessionHandle CloudQueryCreate(void) {
  return Guarded<NimbixSessionHandle>(nullptr,
                                      [] { return nimbix::ToHandle(new nimbix::CCloudQuery()); });
}

// The handle is dead after a return of 1. Null is the only bad handle detected, so it must not be
// passed again or be in use by another call.
int32_t CloudQueryDestroy(NimbixSessionHandle session) {
  if (session == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    delete FromHandle(session);
    return 1;
  });
}

int32_t CloudQueryCancel(NimbixSessionHandle session) {
  if (session == nullptr) return 0;
  return Guarded<int32_t>(0, [&] { return FromHandle(session)->Cancel(); });
}

int32_t CloudQuerySetCloudServer(NimbixSessionHandle session, const NimbixChar16* url) {
  if (session == nullptr || url == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    std::string utf8;
    // Returning here leaves the session's server setting as it was. Empty text is not refused at
    // this point but passed on to SetCloudServer.
    if (!nimbix::TextArgumentToUtf8(url, &utf8)) return 0;
    return FromHandle(session)->SetCloudServer(utf8) ? 1 : 0;
  });
}

// The option number is forwarded unchecked, so SetRequestHeaderOption decides whether it is
// accepted.
int32_t CloudQuerySetRequestHeaderOption(NimbixSessionHandle session, int32_t option,
                                         const NimbixChar16* value) {
  if (session == nullptr || value == nullptr) return 0;
  return Guarded<int32_t>(0, [&]() -> int32_t {
    std::string utf8;
    if (!nimbix::TextArgumentToUtf8(value, &utf8)) return 0;
    return FromHandle(session)->SetRequestHeaderOption(option, utf8) ? 1 : 0;
  });
}

// The session works on the caller's own array, which cannot be copied. It must outlive the call,
// and nothing may be appended meanwhile, since growth moves the elements. A null handle gives 0,
// whereas the fallback for a failure inside the call is -1.
int32_t CloudQueryNetQuery(NimbixSessionHandle session, NimbixItemArrayHandle array,
                           int32_t timeout_ms) {
  if (session == nullptr || array == nullptr) return 0;
  return Guarded<int32_t>(
      -1, [&] { return FromHandle(session)->NetQuery(*FromHandle(array), timeout_ms); });
}

// A null session gives -1 here, not the 0 that the other exports taking a session return.
int32_t CloudQueryGetQueryError(NimbixSessionHandle session) {
  if (session == nullptr) return -1;
  return Guarded<int32_t>(-1, [&] { return FromHandle(session)->query_error(); });
}

}  // extern "C"
