// The network library: InitLibs hands out libcurl's own functions at the table positions the
// library calls, and nothing anywhere else.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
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
      {0, "curl_easy_cleanup"},  {3, "curl_easy_getinfo"},    {4, "curl_easy_init"},
      {6, "curl_easy_perform"},  {11, "curl_easy_setopt"},    {16, "curl_formadd"},
      {17, "curl_formfree"},     {22, "curl_global_cleanup"}, {23, "curl_global_init"},
      {43, "curl_slist_append"}, {44, "curl_slist_free_all"},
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
      EXPECT_EQ(table.entries[i], dlsym(curl, it->second)) << "entry " << i;
#endif
    }
  }
#if !defined(_WIN32)
  dlclose(curl);
#endif
}

TEST_F(NetLibTest, RefusesANullTable) {
  EXPECT_LT(init_libs_(nullptr), 0);
}

}  // namespace
