// libnimbixmeter.so: a network library that stands in front of the real one and reports every
// finished transfer to an observer, which is how `nimbix upload` draws its progress bar (the
// upload runs inside one blocking SoUploadDoUpload). The tool loads it first, names the real
// network library and its observer, then hands its path to InitTavrixNetBaseDll; InitLibs
// fills the caller's table from the real library and puts its own transfer entry in place.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace {

constexpr int kEntryCount = 256;
constexpr int kGetInfoEntry = 3;
constexpr int kPerformEntry = 6;

struct FunctionTable {
  uintptr_t header;
  void* entries[kEntryCount];
};

// The table's callers see the entries with these types (opaque handle, int codes), so the
// metering entry has the same one.
using PerformFn = int (*)(void*);
using GetInfoFn = int (*)(void*, int, ...);
using InitLibsFn = int (*)(void*);
using ObserverFn = void (*)(void* context, const char* url, int64_t bytes_sent, int result);

std::string g_target;
PerformFn g_perform = nullptr;
GetInfoFn g_getinfo = nullptr;
ObserverFn g_observer = nullptr;
void* g_context = nullptr;

int MeteredPerform(void* transfer) {
  int rc = g_perform(transfer);
  if (g_observer != nullptr) {
    char* url = nullptr;
    curl_off_t sent = 0;
    if (g_getinfo != nullptr) {
      g_getinfo(transfer, CURLINFO_EFFECTIVE_URL, &url);
      g_getinfo(transfer, CURLINFO_SIZE_UPLOAD_T, &sent);
    }
    g_observer(g_context, url != nullptr ? url : "", static_cast<int64_t>(sent), rc);
  }
  return rc;
}

}  // namespace

#define METER_API extern "C" __attribute__((visibility("default")))

// The real network library's path; call before the table is filled.
METER_API void NimbixMeterSetTarget(const char* path) {
  g_target = path != nullptr ? path : "";
}

// The observer of finished transfers; it runs on the thread of the transfer.
METER_API void NimbixMeterSetObserver(ObserverFn observer, void* context) {
  g_observer = observer;
  g_context = context;
}

// Fills *table from the real library; -1 when it cannot be loaded or refuses.
METER_API int InitLibs(void* table) {
  if (table == nullptr || g_target.empty()) return -1;
  void* real = dlopen(g_target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (real == nullptr) return -1;
  auto init = reinterpret_cast<InitLibsFn>(dlsym(real, "InitLibs"));
  if (init == nullptr || init(table) != 0) return -1;
  auto* t = static_cast<FunctionTable*>(table);
  g_perform = reinterpret_cast<PerformFn>(t->entries[kPerformEntry]);
  g_getinfo = reinterpret_cast<GetInfoFn>(t->entries[kGetInfoEntry]);
  if (g_perform != nullptr) t->entries[kPerformEntry] = reinterpret_cast<void*>(&MeteredPerform);
  return 0;
}
