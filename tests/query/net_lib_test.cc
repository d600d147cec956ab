// The network library: InitLibs hands out libcurl's functions at the table positions the
// library calls, and nothing anywhere else; its transfer calls the progress callback often
// enough for a cancel to end a wait for a reply at once.
// Winsock's headers must come before anything that includes windows.h.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "query/net_codes.h"

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

struct Table {
  uintptr_t header;
  void* entries[256];
};

using InitLibsFn = int (*)(void*);

class NetLibTest : public ::testing::Test {
 protected:
#if defined(_WIN32)
  void SetUp() override {
    module_ = reinterpret_cast<void*>(LoadLibraryA(NIMBIX_NETLIB_PATH));
    ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    init_libs_ = reinterpret_cast<InitLibsFn>(
        reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module_), "InitLibs")));
    ASSERT_NE(init_libs_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(module_));
  }
#else
  void SetUp() override {
    module_ = dlopen(NIMBIX_NETLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_libs_ = reinterpret_cast<InitLibsFn>(dlsym(module_, "InitLibs"));
    ASSERT_NE(init_libs_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
  }
#endif
  void* module_ = nullptr;
  InitLibsFn init_libs_ = nullptr;
};

TEST_F(NetLibTest, FillsTheLibcurlEntriesAndNothingElse) {
  Table table{};
  ASSERT_EQ(init_libs_(&table), 0);
#if !defined(_WIN32)
  void* curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(curl, nullptr);
#endif
  const std::map<int, const char*> expected = {
      {0, "curl_easy_cleanup"},    {3, "curl_easy_getinfo"},
      {4, "curl_easy_init"},       {6, nullptr},
      {11, "curl_easy_setopt"},    {16, "curl_formadd"},
      {17, "curl_formfree"},       {22, "curl_global_cleanup"},
      {23, "curl_global_init"},    {43, "curl_slist_append"},
      {44, "curl_slist_free_all"},
  };
#if defined(_WIN32)
  // libcurl is linked into the DLL, so its functions have no names to look up there: each
  // expected entry is filled, with a function of its own.
  std::set<void*> seen;
#endif
  for (int i = 0; i < 256; ++i) {
    auto it = expected.find(i);
    if (it == expected.end()) {
      EXPECT_EQ(table.entries[i], nullptr) << "entry " << i;
    } else {
#if defined(_WIN32)
      EXPECT_NE(table.entries[i], nullptr) << "entry " << i << " (" << it->second << ")";
      EXPECT_TRUE(seen.insert(table.entries[i]).second) << "entry " << i << " repeats another";
#else
      if (it->second != nullptr) {
        EXPECT_EQ(table.entries[i], dlsym(curl, it->second)) << "entry " << i;
      } else {  // the library's own transfer (see below)
        EXPECT_NE(table.entries[i], nullptr) << "entry " << i;
        EXPECT_NE(table.entries[i], dlsym(curl, "curl_easy_perform")) << "entry " << i;
      }
#endif
    }
  }
#if !defined(_WIN32)
  dlclose(curl);
#endif
}

// A loopback port that accepts connections (into the backlog) and never answers.
class SilentListener {
 public:
  SilentListener() {
#if defined(_WIN32)
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    started_ = true;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
#if defined(_WIN32)
    closesocket(socket_);
    if (started_) WSACleanup();
#else
    close(socket_);
#endif
  }
  int port() const {
    return port_;
  }

 private:
#if defined(_WIN32)
  SOCKET socket_ = INVALID_SOCKET;
  bool started_ = false;
#else
  int socket_ = -1;
#endif
  int port_ = 0;
};

using Clock = std::chrono::steady_clock;

// What the progress callback sees: the time it first asks to abort.
struct AbortPlan {
  Clock::time_point abort_at;
  Clock::time_point aborted;
  int calls = 0;
};

extern "C" int AbortWhenDue(void* data, int64_t, int64_t, int64_t, int64_t) {
  auto* plan = static_cast<AbortPlan*>(data);
  ++plan->calls;
  if (Clock::now() < plan->abort_at) return 0;
  if (plan->aborted == Clock::time_point{}) plan->aborted = Clock::now();
  return 1;
}

// A caller cancels through the progress callback. While the reply is awaited, curl's own
// curl_easy_perform calls it about once a second, so a cancel could wait for that second; the
// library's transfer must give the callback its say within a tenth of one.
TEST_F(NetLibTest, TheTransferCallsTheProgressCallbackWhileTheReplyIsAwaited) {
  Table table{};
  ASSERT_EQ(init_libs_(&table), 0);
  using InitFn = void* (*)();
  using SetOptFn = int (*)(void*, int, ...);
  using PerformFn = int (*)(void*);
  using CleanupFn = void (*)(void*);
  auto easy_init = reinterpret_cast<InitFn>(table.entries[4]);
  auto setopt = reinterpret_cast<SetOptFn>(table.entries[11]);
  auto perform = reinterpret_cast<PerformFn>(table.entries[6]);
  auto cleanup = reinterpret_cast<CleanupFn>(table.entries[0]);
  SilentListener listener;
  ASSERT_GT(listener.port(), 0);

  void* transfer = easy_init();
  ASSERT_NE(transfer, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/silent";
  AbortPlan plan;
  setopt(transfer, nimbix::net::kOptUrl, url.c_str());
  setopt(transfer, nimbix::net::kOptPostFields, "ping");
  setopt(transfer, nimbix::net::kOptTimeoutMs, 10000L);
  setopt(transfer, nimbix::net::kOptNoProgress, 0L);
  setopt(transfer, nimbix::net::kOptXferInfoFunction, &AbortWhenDue);
  setopt(transfer, nimbix::net::kOptXferInfoData, static_cast<void*>(&plan));
  const Clock::time_point start = Clock::now();
  plan.abort_at = start + std::chrono::milliseconds(300);
  const int result = perform(transfer);
  const Clock::time_point end = Clock::now();
  cleanup(transfer);

  constexpr int kAbortedByCallback = 42;  // CURLE_ABORTED_BY_CALLBACK
  EXPECT_EQ(result, kAbortedByCallback);
  ASSERT_NE(plan.aborted, Clock::time_point{}) << plan.calls << " progress calls";
  const auto late =
      std::chrono::duration_cast<std::chrono::milliseconds>(plan.aborted - plan.abort_at).count();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - plan.aborted).count();
  EXPECT_LT(late, 150) << "the callback was not called for " << late << " ms";
  EXPECT_LT(after, 150) << "the transfer ran on for " << after << " ms after the abort";
}

TEST_F(NetLibTest, RefusesANullTable) {
  EXPECT_LT(init_libs_(nullptr), 0);
}

}  // namespace
