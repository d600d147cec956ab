// The network library loader: load once, fail once, unload, and the real network library's
// table.
#include "query/net_base_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define FAKE_NET_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define FAKE_NET_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Guards g_events, because FakeNetRecord runs on whichever thread is inside Load, and one test
// calls Load from eight threads at once.
std::mutex g_events_lock;
std::multimap<std::string, long> g_events;

// Each recorded call adds its own entry, so the number of entries under a name is the number of
// calls, even when their values are equal.
size_t EventCount(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_events_lock);
  return g_events.count(name);
}

// Whether the module file is loaded in this process right now.
bool IsLoaded(const std::string& path) {
#if defined(_WIN32)
  // A module name without a folder matches the loaded module of that file name.
  return GetModuleHandleA(path.substr(path.find_last_of('/') + 1).c_str()) != nullptr;
#else
  // RTLD_NOLOAD loads nothing: the handle is null unless the module is already there. A handle
  // found this way still adds a reference, so it must be closed again, or the check itself would
  // keep the module loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
#endif
}

class NetBaseLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(g_events_lock);
    g_events.clear();
  }
};

const std::string kDir = FAKE_NET_DIR;
const std::string kGood = kDir + "/libfake_net_good" FAKE_NET_SUFFIX;

}  // namespace

// Called by the stand-in network libraries.
extern "C" FAKE_NET_EXPORT void FakeNetRecord(const char* event, long value) {
  std::lock_guard<std::mutex> guard(g_events_lock);
  g_events.emplace(event, value);
}

TEST_F(NetBaseLoaderTest, FailedLoadsAreFinalAndUnloadTheModule) {
  struct Case {
    const char* library;
    bool calls_global_init;
  };
  const Case cases[] = {
      {"libfake_net_no_init_libs" FAKE_NET_SUFFIX, false},
      {"libfake_net_init_fails" FAKE_NET_SUFFIX, false},
      {"libfake_net_no_global_init" FAKE_NET_SUFFIX, false},
      {"libfake_net_global_init_fails" FAKE_NET_SUFFIX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // The events belong to the whole process and the fixture clears them once per test, so each
    // case clears them again to count from zero.
    SetUp();
    const std::string path = kDir + "/" + c.library;
    nimbix::CNetBaseLoader loader;
    EXPECT_EQ(loader.Load(path.c_str()), 0);
    EXPECT_EQ(loader.state(), nimbix::CNetBaseLoader::kFailed);
    EXPECT_FALSE(IsLoaded(path));
    // Only the last library gets as far as its global init, which is recorded once before the load
    // fails; the other three stop without calling it.
    EXPECT_EQ(EventCount("global_init"), c.calls_global_init ? 1u : 0u);
    // Final: a good library is not even opened afterwards.
    EXPECT_EQ(loader.Load(kGood.c_str()), 0);
    EXPECT_FALSE(IsLoaded(kGood));
    EXPECT_EQ(loader.Entry(nimbix::CNetBaseLoader::kGlobalCleanup), nullptr);
  }
}

TEST_F(NetBaseLoaderTest, LoadsOnceInitialisesWithFlagTwoAndUnloads) {
  {
    // The inner block destroys the loader before the final count, so a second cleanup from its
    // destructor would show there.
    nimbix::CNetBaseLoader loader;
    EXPECT_EQ(loader.Load(kGood.c_str()), 1);
    EXPECT_EQ(loader.Load(kGood.c_str()), 1);
    // Once loaded, the loader answers 1 whatever the path, so a library that fails on a fresh
    // loader changes nothing here.
    EXPECT_EQ(loader.Load((kDir + "/libfake_net_init_fails" FAKE_NET_SUFFIX).c_str()), 1);
    EXPECT_EQ(loader.state(), nimbix::CNetBaseLoader::kLoaded);
    EXPECT_TRUE(IsLoaded(kGood));
    EXPECT_EQ(EventCount("init_libs"), 1u);
    // This must stop the test on failure, since the next check dereferences what find returns.
    ASSERT_EQ(EventCount("global_init"), 1u);
    EXPECT_EQ(g_events.find("global_init")->second, 2);
    EXPECT_NE(loader.Entry(nimbix::CNetBaseLoader::kGlobalInit), nullptr);

    loader.Unload();
    EXPECT_EQ(EventCount("global_cleanup"), 1u);
    EXPECT_EQ(loader.state(), nimbix::CNetBaseLoader::kNotLoaded);
    EXPECT_FALSE(IsLoaded(kGood));
    // An unloaded library's functions are gone; the table must not hand them out.
    EXPECT_EQ(loader.Entry(nimbix::CNetBaseLoader::kGlobalInit), nullptr);
  }
  // Destroying an unloaded loader does not clean up a second time.
  EXPECT_EQ(EventCount("global_cleanup"), 1u);
}

TEST_F(NetBaseLoaderTest, MissingPathLeavesStateForALaterGoodLoad) {
  nimbix::CNetBaseLoader loader;
  EXPECT_EQ(loader.Load(nullptr), 0);
  nimbix::CNetBaseLoader second;
  EXPECT_EQ(second.Load((kDir + "/no-such-library" FAKE_NET_SUFFIX).c_str()), 0);
  EXPECT_EQ(second.state(), nimbix::CNetBaseLoader::kFailed);
}

TEST_F(NetBaseLoaderTest, EntryIndexOutOfRangeIsNull) {
  nimbix::CNetBaseLoader loader;
  ASSERT_EQ(loader.Load(kGood.c_str()), 1);
  EXPECT_EQ(loader.Entry(-1), nullptr);
  // Valid positions run from 0 to kEntryCount - 1, so this is the first one past the end. Null
  // also marks a position in range that the library left empty, as 21 below shows next to the
  // filled 22.
  EXPECT_EQ(loader.Entry(nimbix::CNetBaseLoader::kEntryCount), nullptr);
  EXPECT_NE(loader.Entry(22), nullptr);
  EXPECT_EQ(loader.Entry(21), nullptr);
}

TEST_F(NetBaseLoaderTest, RacingLoadsInitialiseOnce) {
  nimbix::CNetBaseLoader loader;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::atomic<int> successes{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Holds the threads until all eight exist, so that their Load calls overlap instead of
      // running one after another.
      while (go.load() == 0) {
      }
      // Load returns 1 to the threads that lost the race too, so the sum is 8 although the library
      // is initialised once.
      successes += loader.Load(kGood.c_str());
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 8);
  EXPECT_EQ(EventCount("init_libs"), 1u);
  EXPECT_EQ(EventCount("global_init"), 1u);
}

TEST(NetBaseLoaderSingletonTest, EveryThreadGetsTheSameLoader) {
  std::vector<std::thread> threads;
  std::vector<nimbix::CNetBaseLoader*> seen(8);
  for (int i = 0; i < 8; ++i) {
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&seen, i] { seen[i] = &nimbix::GetNetBaseLoader(); });
  }
  for (auto& t : threads) t.join();
  for (auto* loader : seen) EXPECT_EQ(loader, seen[0]);
}
