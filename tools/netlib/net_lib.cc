// The network library: a table of libcurl entry points for a caller that must not link
// libcurl itself. The caller passes the address of a table made of one pointer-sized header
// word followed by 256 pointer-sized entries; InitLibs fills the entries it knows and leaves
// every other one as it found it (the caller zeroes the table first).
// curl_formadd and curl_formfree are deprecated in favour of the mime API; the table keeps
// them because its callers build multipart forms with them.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <cstdint>

namespace {

constexpr int kEntryCount = 256;

struct FunctionTable {
  uintptr_t header;
  void* entries[kEntryCount];
};

struct Slot {
  int index;
  void* function;
};

template <typename F>
void* AsEntry(F* function) {
  return reinterpret_cast<void*>(function);
}

// How long the transfer waits for socket activity before it calls the progress callback again.
constexpr int kPollMs = 50;

// The perform entry: curl_easy_perform's transfer, driven through a multi handle. While a reply
// is awaited, curl_easy_perform calls the progress callback only about once a second, and under
// Wine a socket shut down from another thread wakes none of its waits, so a caller's cancel
// would wait for that second. Polled every kPollMs, the callback sees a cancel within that
// time; activity on the socket still ends the poll at once. Its type is the one callers call
// the entry through: libcurl's result code as an int.
int PerformPolled(CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  // Only the transfer's own completion message can report success.
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          result = message->data.result;
        }
      }
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

#ifdef _WIN32
#define NIMBIX_NETLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define NIMBIX_NETLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Fills *table; returns 0, or -1 for a null table. The header word receives the number of
// entries this library defines, so a caller can tell an older, shorter table apart.
NIMBIX_NETLIB_EXPORT int InitLibs(void* table) {
  if (table == nullptr) return -1;
  auto* t = static_cast<FunctionTable*>(table);
  const Slot slots[] = {
      {0, AsEntry(&curl_easy_cleanup)},    {3, AsEntry(&curl_easy_getinfo)},
      {4, AsEntry(&curl_easy_init)},       {6, AsEntry(&PerformPolled)},
      {11, AsEntry(&curl_easy_setopt)},    {16, AsEntry(&curl_formadd)},
      {17, AsEntry(&curl_formfree)},       {22, AsEntry(&curl_global_cleanup)},
      {23, AsEntry(&curl_global_init)},    {43, AsEntry(&curl_slist_append)},
      {44, AsEntry(&curl_slist_free_all)},
  };
  for (const Slot& slot : slots) t->entries[slot.index] = slot.function;
  t->header = 45;
  return 0;
}
