// lingua64 stand-in: the localisation module. Its object names the product's current language
// and that language's folder.
//
// Settings: an optional file lingua64.ini beside the module, lines of key=value ('#' or ';'
// start a comment line):
//   language_id=2052            current language id (default 2052)
//   folder.2052=language/2052   folder of a language; relative to the product folder
// A language without a folder line lives in <product folder>/language/<id>.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "os.h"
#include "ref_counted.h"
#include "utf.h"

namespace nimbix::companions {
namespace {

constexpr int32_t kDefaultLanguageId = 2052;

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// One line without its line end; false at the end of the file.
bool ReadLine(std::FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  return c != EOF || !line->empty();
}

bool ParseId(const std::string& text, int32_t* id) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

std::string ModuleFolder() {
  return os::ModuleFolder(reinterpret_cast<const void*>(&ModuleFolder));
}

class Lingua final : public ILingua {
 public:
  void Release() override { delete this; }

  int32_t CurrentLanguageId() override { return language_id_; }

  int32_t Initialize(const char16_t* product_folder) override {
    if (product_folder == nullptr) return 0;
    try {
      std::string folder;
      if (!Utf16To8(product_folder, Utf16Length(product_folder), &folder)) return 0;
      while (folder.size() > 1 && os::IsSeparator(folder.back())) folder.pop_back();
      if (folder.empty() || !os::IsFolder(folder)) return 0;
      int32_t language_id = kDefaultLanguageId;
      std::map<int32_t, std::string> folders;
      if (!ReadSettings(&language_id, &folders)) return 0;
      product_folder_ = folder;
      language_id_ = language_id;
      folders_ = std::move(folders);
      initialized_ = true;
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int32_t LanguageFolder(int32_t language_id, char16_t* buffer, uint32_t capacity) override {
    if (!initialized_ || buffer == nullptr || capacity == 0) return 0;
    try {
      auto it = folders_.find(language_id);
      std::string relative =
          it != folders_.end() ? it->second : "language/" + std::to_string(language_id);
      std::string path = os::IsAbsolute(relative) ? relative
                         : product_folder_.size() == 1 && os::IsSeparator(product_folder_[0])
                             ? product_folder_ + relative
                             : product_folder_ + os::kSeparator + relative;
      for (char& c : path) {
        if (os::IsSeparator(c)) c = os::kSeparator;
      }
      std::u16string wide;
      if (!Utf8To16(path, &wide) || wide.size() + 1 > capacity) return 0;
      wide.copy(buffer, wide.size());
      buffer[wide.size()] = u'\0';
      return 1;
    } catch (...) {
      return 0;
    }
  }

 private:
  // Reads lingua64.ini beside the module; a missing file keeps the defaults, a malformed one
  // is an error.
  static bool ReadSettings(int32_t* language_id, std::map<int32_t, std::string>* folders) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        os::OpenFile(ModuleFolder() + os::kSeparator + "lingua64.ini", "rb"), std::fclose);
    if (!file) return true;
    std::string line;
    while (ReadLine(file.get(), &line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) return false;
      const std::string key = Trim(line.substr(0, eq));
      const std::string value = Trim(line.substr(eq + 1));
      if (key == "language_id") {
        if (!ParseId(value, language_id)) return false;
      } else if (key.compare(0, 7, "folder.") == 0) {
        int32_t id = 0;
        if (!ParseId(key.substr(7), &id) || value.empty()) return false;
        (*folders)[id] = value;
      }
    }
    return true;
  }

  std::string product_folder_;
  int32_t language_id_ = kDefaultLanguageId;
  std::map<int32_t, std::string> folders_;
  bool initialized_ = false;
};

}  // namespace
}  // namespace nimbix::companions

NIMBIX_COMPANION_EXPORT int32_t CreateLingua(nimbix::ILingua** object) {
  if (object == nullptr) return 0;
  *object = new (std::nothrow) nimbix::companions::Lingua();
  return *object != nullptr ? 1 : 0;
}
