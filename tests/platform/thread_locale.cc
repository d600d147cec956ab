#include "thread_locale.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/temp_dir.h"

namespace nimbix::test {
namespace {

struct LocaleFolder {
  std::unique_ptr<TempDir> dir;  // removed when the program exits
  std::string error;
  bool ok = false;
};

LocaleFolder& Folder() {
  static LocaleFolder folder;
  return folder;
}

}  // namespace

bool PrepareTestLocales(std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] {
    LocaleFolder& folder = Folder();
    folder.dir = std::make_unique<TempDir>();
    const std::string& dir = folder.dir->path();
    const char* kLocales[][3] = {{"en_US", "ISO-8859-1", "en_US.ISO-8859-1"},
                                 {"zh_CN", "GBK", "zh_CN.GBK"}};
    for (const auto& l : kLocales) {
      std::string command = std::string("localedef --no-archive -c -i ") + l[0] + " -f " + l[1] +
                            " '" + dir + "/" + l[2] + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0 ||
          !std::filesystem::exists(std::filesystem::path(dir) / l[2])) {
        folder.error = "localedef could not build " + std::string(l[2]) +
                       " (the locales package provides its sources)";
        return;
      }
    }
    setenv("LOCPATH", dir.c_str(), 1);
    folder.ok = true;
  });
  if (!Folder().ok && error != nullptr) *error = Folder().error;
  return Folder().ok;
}

ScopedThreadLocale::ScopedThreadLocale(const char* name)
    : locale_(newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
  if (ok()) previous_ = uselocale(locale_);
}

ScopedThreadLocale::~ScopedThreadLocale() {
  if (!ok()) return;
  uselocale(previous_);
  freelocale(locale_);
}

}  // namespace nimbix::test

// glibc's newlocale leaks the search list it builds from LOCPATH on every call (a small block
// per locale loaded); that leak is not ours to fix, so LeakSanitizer is told to ignore it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:argz_add_sep\n";
}
