// The shared library as a host loads it: a query through the symbols of libNimbix.so, and an
// unload that releases the network library.
#include <gtest/gtest.h>

#include <string>

#include "nimbix/nimbix.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
// The build paths are ASCII.
std::wstring Wide(const char* path) {
  return std::wstring(path, path + std::char_traits<char>::length(path));
}
bool IsLoaded(const char* path) {
  // GetModuleHandleW does not raise the module's reference count, so unlike the dlopen branch
  // below there is nothing to release after the check.
  return GetModuleHandleW(Wide(path).c_str()) != nullptr;
}
void* Open(const char* path) {
  return reinterpret_cast<void*>(LoadLibraryW(Wide(path).c_str()));
}
int Close(void* library) {
  // FreeLibrary returns nonzero on success; the result is turned into dlclose's convention, 0 for
  // success, so the test can compare both platforms with 0.
  return FreeLibrary(reinterpret_cast<HMODULE>(library)) ? 0 : -1;
}
std::string LoadError() {
  return "error " + std::to_string(GetLastError());
}
template <typename Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name)));
}
#else
bool IsLoaded(const char* path) {
  // RTLD_NOLOAD returns a handle only if the library is already resident, but that handle counts
  // as a reference. Without the dlclose below, this check would itself keep the library loaded and
  // the last expectations of the test would fail.
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}
void* Open(const char* path) {
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
int Close(void* library) {
  return dlclose(library);
}
std::string LoadError() {
  // Call this only after a failed dl call: dlerror returns null when no error is pending, and a
  // std::string cannot be built from null.
  return dlerror();
}
template <typename Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}
#endif

TEST(LibraryFrameTest, UnloadReleasesTheNetworkLibrary) {
  // If something else in the process had already loaded the network library, the final check could
  // not tell whether the unload released it.
  ASSERT_FALSE(IsLoaded(NIMBIX_NETLIB_PATH));
  void* library = Open(NIMBIX_LIBRARY_PATH);
  ASSERT_NE(library, nullptr) << LoadError();
  auto init = Symbol<int32_t (*)(const NimbixChar16*)>(library, "InitTavrixNetBaseDll");
  auto create = Symbol<NimbixSessionHandle (*)()>(library, "CloudQueryCreate");
  auto destroy = Symbol<int32_t (*)(NimbixSessionHandle)>(library, "CloudQueryDestroy");
  ASSERT_NE(init, nullptr);
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);

  const std::string path = NIMBIX_NETLIB_PATH;
  const std::basic_string<NimbixChar16> path16(path.begin(), path.end());  // an ASCII build path
  EXPECT_EQ(init(path16.c_str()), 1);
  EXPECT_TRUE(IsLoaded(NIMBIX_NETLIB_PATH));
  NimbixSessionHandle session = create();
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(destroy(session), 1);

  // The session is destroyed before this point because its code lives in the library; init, create
  // and destroy must not be called from here on.
  EXPECT_EQ(Close(library), 0);
  EXPECT_FALSE(IsLoaded(NIMBIX_LIBRARY_PATH)) << "the library stayed in the process";
  EXPECT_FALSE(IsLoaded(NIMBIX_NETLIB_PATH)) << "the network library was not released";
}

}  // namespace
