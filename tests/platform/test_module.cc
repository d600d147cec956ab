// A module the loader tests load, look into and unload. It carries its own copy of the module
// code, so that OwnModulePath can be asked from inside a shared object.
#include <cstring>
#include <string>

#include "platform/module.h"

#ifdef _WIN32
#define NIMBIX_TEST_MODULE_EXPORT __declspec(dllexport)
#else
#define NIMBIX_TEST_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" NIMBIX_TEST_MODULE_EXPORT int NimbixTestModuleAnswer() {
  return 42;
}

// Copies this module's own path into buffer (size bytes); returns its length, or -1.
extern "C" NIMBIX_TEST_MODULE_EXPORT int NimbixTestModuleOwnPath(char* buffer, int size) {
  const std::string path = nimbix::platform::OwnModulePath();
  if (path.empty() || static_cast<int>(path.size()) >= size) return -1;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}
