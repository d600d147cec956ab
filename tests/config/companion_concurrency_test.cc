// Companions, the URL configuration and the base-URL slots used from many threads at once:
// one search per factory, and no torn slot values (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/base_urls.h"
#include "config/companion_ref.h"
#include "config/object_factory.h"
#include "config/product_tree.h"
#include "config/url_configuration.h"
#include "config/utility_module.h"
#include "platform/module.h"

namespace nimbix {
namespace {

constexpr int kThreads = 8;

TEST(CompanionConcurrency, ConcurrentFirstRequestsSearchOnce) {
  test::ProductTree tree;
  tree.AddAllModules();
  std::atomic<int> app_path_reads{0};
  CompanionSearch search = tree.Search();
  search.read_app_path = [&](std::string*) {
    ++app_path_reads;
    return false;
  };
  // Only the App Paths step is counted, so leave the configuration module out of the tree's
  // two folders: its search reaches that step exactly once per attempt.
  std::remove((tree.library_folder() + "/" + platform::ModuleFileName("Tavrixconf64")).c_str());
  CObjectFactory factory(search);
  CUtilityModule utility(tree.Search());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        CompanionRef<IMachineIdProvider> provider;
        if (factory.FactoryCreate(kIID_IMachineIdProvider, provider.PutVoid()) != kS_OK) ++failures;
        CompanionRef<IProtectedFileReader> reader;
        if (utility.UtilCreateObject(reader.PutVoid()) != kS_OK) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(app_path_reads.load(), 1);
}

TEST(CompanionConcurrency, LoadsAndHostStoresInterleave) {
  test::ProductTree tree;
  tree.AddAllModules();
  tree.WriteUrlConfiguration(
      "<URLs><fullsweep><nx_cloud_server>http://configured/</nx_cloud_server>"
      "</fullsweep></URLs>");
  CObjectFactory factory(tree.Search());
  CUtilityModule utility(tree.Search());
  const std::string host_value = "http://host/";
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          LoadUrlConfiguration(tree.library_path(), factory, utility);
        } else {
          if (!SetBaseUrl(kBaseUrlQuery, host_value)) ++torn;
        }
        std::string url;
        if (!GetBaseUrl(kBaseUrlQuery, &url)) ++torn;
        if (url != "http://configured/" && url != host_value) ++torn;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(SetBaseUrl(kBaseUrlQuery, DefaultBaseUrl(kBaseUrlQuery)));
}

}  // namespace
}  // namespace nimbix
