// The network library: InitLibs hands out libcurl's own functions at the table positions the
// library calls, and nothing anywhere else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

namespace {

struct Table {
  uintptr_t header;
  void* entries[256];
};

using InitLibsFn = int (*)(void*);

class NetLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(NIMBIX_NETLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_libs_ = reinterpret_cast<InitLibsFn>(dlsym(module_, "InitLibs"));
    ASSERT_NE(init_libs_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
  }
  void* module_ = nullptr;
  InitLibsFn init_libs_ = nullptr;
};

TEST_F(NetLibTest, FillsTheLibcurlEntriesAndNothingElse) {
  Table table{};
  ASSERT_EQ(init_libs_(&table), 0);
  void* curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(curl, nullptr);
  const std::map<int, const char*> expected = {
      {0, "curl_easy_cleanup"},  {3, "curl_easy_getinfo"},    {4, "curl_easy_init"},
      {6, "curl_easy_perform"},  {11, "curl_easy_setopt"},    {16, "curl_formadd"},
      {17, "curl_formfree"},     {22, "curl_global_cleanup"}, {23, "curl_global_init"},
      {43, "curl_slist_append"}, {44, "curl_slist_free_all"},
  };
  for (int i = 0; i < 256; ++i) {
    auto it = expected.find(i);
    if (it == expected.end()) {
      EXPECT_EQ(table.entries[i], nullptr) << "entry " << i;
    } else {
      EXPECT_EQ(table.entries[i], dlsym(curl, it->second)) << "entry " << i;
    }
  }
  dlclose(curl);
}

TEST_F(NetLibTest, RefusesANullTable) {
  EXPECT_LT(init_libs_(nullptr), 0);
}

}  // namespace
