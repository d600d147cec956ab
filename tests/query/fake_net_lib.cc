// Stand-in network libraries for the loader's paths. One source, one variant per build:
//   FAKE_NET_NO_INIT_LIBS      exports no InitLibs
//   FAKE_NET_INIT_FAILS        InitLibs returns -1
//   FAKE_NET_GLOBAL_INIT_FAILS entry 23 returns 1
//   FAKE_NET_NO_GLOBAL_INIT    InitLibs leaves entry 23 empty
//   FAKE_NET_GOOD              fills entries 22 and 23 and succeeds
// Each reports what it is asked to do to FakeNetRecord, which the test executable exports, so
// the test still sees the calls after the module has been unloaded.
#include <cstdint>

#if defined(_WIN32)
#define FAKE_NET_EXPORT __declspec(dllexport)
extern "C" __declspec(dllimport) void FakeNetRecord(const char* event, long value);
#else
#define FAKE_NET_EXPORT __attribute__((visibility("default")))
extern "C" void FakeNetRecord(const char* event, long value);
#endif

namespace {

[[maybe_unused]] int GlobalInit(long flags) {
  FakeNetRecord("global_init", flags);
#if defined(FAKE_NET_GLOBAL_INIT_FAILS)
  return 1;
#else
  return 0;
#endif
}

[[maybe_unused]] void GlobalCleanup() {
  FakeNetRecord("global_cleanup", 0);
}

}  // namespace

#if !defined(FAKE_NET_NO_INIT_LIBS)
extern "C" FAKE_NET_EXPORT int InitLibs(void* table) {
  FakeNetRecord("init_libs", 0);
  auto** entries = static_cast<void**>(table) + 1;
  entries[22] = reinterpret_cast<void*>(&GlobalCleanup);
#if !defined(FAKE_NET_NO_GLOBAL_INIT)
  entries[23] = reinterpret_cast<void*>(&GlobalInit);
#endif
#if defined(FAKE_NET_INIT_FAILS)
  return -1;
#else
  return 0;
#endif
}
#else
extern "C" FAKE_NET_EXPORT int SomethingElse(void*) {
  return 0;
}
#endif
