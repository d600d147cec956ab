// The shared library as a host loads it: a query through the symbols of libNimbix.so, and an
// unload that releases the network library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "nimbix/nimbix.h"

namespace {

bool IsLoaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

template <typename Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

TEST(LibraryFrameTest, UnloadReleasesTheNetworkLibrary) {
  ASSERT_FALSE(IsLoaded(NIMBIX_NETLIB_PATH));
  void* library = dlopen(NIMBIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init = Symbol<int32_t (*)(const NimbixChar16*)>(library, "InitTavrixNetBaseDll");
  auto create = Symbol<NimbixSessionHandle (*)()>(library, "CloudQueryCreate");
  auto destroy = Symbol<int32_t (*)(NimbixSessionHandle)>(library, "CloudQueryDestroy");
  ASSERT_NE(init, nullptr);
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);

  const std::string path = NIMBIX_NETLIB_PATH;
  const std::u16string path16(path.begin(), path.end());  // an ASCII build path
  EXPECT_EQ(init(path16.c_str()), 1);
  EXPECT_TRUE(IsLoaded(NIMBIX_NETLIB_PATH));
  NimbixSessionHandle session = create();
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(destroy(session), 1);

  EXPECT_EQ(dlclose(library), 0);
  EXPECT_FALSE(IsLoaded(NIMBIX_LIBRARY_PATH)) << "libNimbix.so stayed in the process";
  EXPECT_FALSE(IsLoaded(NIMBIX_NETLIB_PATH)) << "the network library was not released";
}

}  // namespace
