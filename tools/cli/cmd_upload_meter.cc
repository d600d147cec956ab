// libnimbixmeter.so: a network library that stands in front of the real one and reports every
// finished transfer to an observer, which is how `nimbix upload` draws its progress bar (the
// upload runs inside one blocking SoUploadDoUpload), and keeps the outcome of the last transfer
// (libcurl's code and text, the HTTP status), which is how the tool names why an exchange failed.
// The tool loads it first, names the real network library and its observer, then hands its path to
// InitTavrixNetBaseDll; InitLibs fills the caller's table from the real library and puts its own
// transfer entry in place.
#include <curl/curl.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstring>
#include <mutex>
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
using StrErrorFn = const char* (*)(int);

std::string g_target;
PerformFn g_perform = nullptr;
GetInfoFn g_getinfo = nullptr;
ObserverFn g_observer = nullptr;
void* g_context = nullptr;
StrErrorFn g_strerror = nullptr;

// The last finished transfer.
std::mutex g_last_mutex;
bool g_seen = false;
int g_last_code = 0;
long g_last_status = 0;

int MeteredPerform(void* transfer) {
  int rc = g_perform(transfer);
  long status = 0;
  if (g_getinfo != nullptr) g_getinfo(transfer, CURLINFO_RESPONSE_CODE, &status);
  {
    std::lock_guard<std::mutex> lock(g_last_mutex);
    g_seen = true;
    g_last_code = rc;
    g_last_status = status;
  }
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

// The real library, loaded by its UTF-8 path, and libcurl's own words for a result code (the
// table has no entry for them). On Windows the network library exports only InitLibs, so the
// words come from the copy of libcurl's text table linked in here.
#ifdef _WIN32
void* LoadTarget(const std::string& path) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                    static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return nullptr;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide.data(), n);
  return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
}
InitLibsFn TargetInitLibs(void* module) {
  // Through void*: FARPROC's type has nothing to do with the entry's.
  return reinterpret_cast<InitLibsFn>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), "InitLibs")));
}
StrErrorFn TargetStrError(void*) {
  return [](int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); };
}
#define METER_API extern "C" __declspec(dllexport)
#else
void* LoadTarget(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
InitLibsFn TargetInitLibs(void* module) {
  return reinterpret_cast<InitLibsFn>(dlsym(module, "InitLibs"));
}
StrErrorFn TargetStrError(void* module) {
  return reinterpret_cast<StrErrorFn>(dlsym(module, "curl_easy_strerror"));
}
#define METER_API extern "C" __attribute__((visibility("default")))
#endif

}  // namespace

// The real network library's path; call before the table is filled.
METER_API void NimbixMeterSetTarget(const char* path) {
  g_target = path != nullptr ? path : "";
}

// The observer of finished transfers; it runs on the thread of the transfer.
METER_API void NimbixMeterSetObserver(ObserverFn observer, void* context) {
  g_observer = observer;
  g_context = context;
}

// The outcome of the last finished transfer: libcurl's result code and its text (cut to
// text_size, NUL-terminated) and the HTTP status (0 without an answer). 0 before any transfer.
METER_API int NimbixMeterLastTransfer(int* code, long* http_status, char* text, int text_size) {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  if (!g_seen) return 0;
  if (code != nullptr) *code = g_last_code;
  if (http_status != nullptr) *http_status = g_last_status;
  if (text != nullptr && text_size > 0) {
    const char* words = g_strerror != nullptr ? g_strerror(g_last_code) : "";
    std::strncpy(text, words != nullptr ? words : "", static_cast<size_t>(text_size) - 1);
    text[text_size - 1] = '\0';
  }
  return 1;
}

// Fills *table from the real library; -1 when it cannot be loaded or refuses.
METER_API int InitLibs(void* table) {
  if (table == nullptr || g_target.empty()) return -1;
  void* real = LoadTarget(g_target);
  if (real == nullptr) return -1;
  auto init = TargetInitLibs(real);
  if (init == nullptr || init(table) != 0) return -1;
  g_strerror = TargetStrError(real);
  auto* t = static_cast<FunctionTable*>(table);
  g_perform = reinterpret_cast<PerformFn>(t->entries[kPerformEntry]);
  g_getinfo = reinterpret_cast<GetInfoFn>(t->entries[kGetInfoEntry]);
  if (g_perform != nullptr) t->entries[kPerformEntry] = reinterpret_cast<void*>(&MeteredPerform);
  return 0;
}
