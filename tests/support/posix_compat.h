// The few POSIX calls the tests make for set-up (environment variables, folders, file status)
// under their POSIX names on Windows, where the C runtime has them under others. A test that
// depends on what only POSIX has (modes, owners, links, FIFOs) skips itself there instead.
#pragma once

#if defined(_WIN32)

#include <direct.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
// Windows folders have no mode bits; the mode is ignored.
inline int mkdir(const char* path, int /*mode*/) {
  return _mkdir(path);
}
// The tests make no links on Windows, so the status of a path is that of what it names.
inline int lstat(const char* path, struct stat* st) {
  return stat(path, st);
}

#endif
