// Thread locales for the code-page tests: a few non-UTF-8 locales are compiled with localedef
// into a temporary folder once per test program, and ScopedThreadLocale switches the calling
// thread to one of them.
#pragma once

#include <locale.h>

#include <string>

namespace nimbix::test {

// Makes the locales "en_US.ISO-8859-1" and "zh_CN.GBK" loadable (LOCPATH points at a folder
// that holds them) and returns true, or false with a reason when localedef failed.
bool PrepareTestLocales(std::string* error);

// Uses a named locale on the calling thread for one scope; ok() is false when it cannot be
// loaded.
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(const char* name);
  ~ScopedThreadLocale();
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;
  bool ok() const { return locale_ != static_cast<locale_t>(0); }

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace nimbix::test
