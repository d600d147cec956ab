/*
 * Overrides base URLs with those the host product keeps on disk. LocateUrlConfigurationFile gets
 * the path by way of the localisation module, the utility module's reader turns the file into
 * UTF-16 text, an XML document from the object factory parses it, and ReplaceBaseUrls receives all
 * the values in one call. Both LoadUrlConfiguration overloads swallow exceptions, and the one
 * taking companions holds a process-wide lock for the whole load.
 */
#include "config/url_configuration.h"

#include <cwctype>
#include <memory>
#include <mutex>

#include "config/base_urls.h"
#include "config/companion_ref.h"
#include "config/module_trust.h"
#include "platform/module.h"
#include "platform/path.h"
#include "platform/text.h"

namespace nimbix {

namespace {

constexpr char16_t kSectionPath[] = u"//URLs/fullsweep";
// Keys in slot order.
constexpr const char16_t* kUrlKeys[kBaseUrlSlotCount] = {u"nx_cloud_server", u"nx_upload_token",
                                                         u"nx_log_upload"};

// A function-local static is constructed on first use, under the language's own guard, so a load
// started during static initialisation still finds a live mutex.
std::mutex& ConfigurationLock() {
  static std::mutex lock;
  return lock;
}

// Unloads a module when it goes.
class ScopedModule {
 public:
  explicit ScopedModule(platform::ModuleHandle handle) : handle_(handle) {}
  ~ScopedModule() { platform::UnloadModule(handle_); }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  platform::ModuleHandle get() const { return handle_; }

 private:
  platform::ModuleHandle handle_;
};

// Releases a localisation object when it goes.
struct LinguaRelease {
  void operator()(ILingua* lingua) const {
    if (lingua != nullptr) lingua->Release();
  }
};

// Blanks inside the text stay: " a b " gives "a b". The result is a view into the caller's text
// and must not outlive it.
std::u16string_view TrimWide(std::u16string_view text) {
  auto blank = [](char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The file's text through the utility module's reader; empty on any failure.
std::u16string ReadConfigurationText(const std::u16string& file, CUtilityModule& utility) {
  CompanionRef<IProtectedFileReader> reader;
  if (utility.UtilCreateObject(reader.PutVoid()) != kS_OK || !reader) return std::u16string();
  uint8_t* buffer = nullptr;
  uint64_t length = 0;
  const HRESULT hr = reader->ReadFile(file.c_str(), &buffer, &length, 0, 0, 0, 0, 0);
  std::u16string text;
  // The length is in bytes, so half of it is the count of UTF-16 units; an odd last byte is
  // dropped (7 bytes give 3 units).
  if (hr >= 0 && buffer != nullptr && length != 0 && length <= kMaxUrlConfigurationBytes) {
    // An exception must not leave from here, or the reader's buffer would miss its FreeBuffer
    // below.
    try {
      text.assign(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length / 2));
    } catch (...) {
      text.clear();
    }
  }
  // Runs for a refused length or a failed read too: whatever buffer the reader returned goes back
  // to that reader.
  if (buffer != nullptr) reader->FreeBuffer(buffer);
  return text;
}

// The trimmed text of the child element `key` of section; empty when it is missing.
std::u16string KeyValue(IXmlNode* section, const char16_t* key) {
  CSysString path;
  if (!path.Assign(key)) return std::u16string();
  CompanionRef<IXmlNode> node;
  // Only kS_OK counts as found; another success code is treated as a missing element.
  if (section->SelectSingleNode(path.get(), node.Put()) != kS_OK || !node) {
    return std::u16string();
  }
  CSysString text;
  if (node->GetText(text.Put()) < 0) return std::u16string();
  // Copied because the view points into the CSysString, which is destroyed on return.
  return std::u16string(TrimWide(text.view()));
}

void ApplyConfiguration(const std::string& library_path, IObjectFactory& factory,
                        CUtilityModule& utility) {
  // A failed search does not end the load: the reader is still asked, with an empty name, and a
  // failed read goes on as empty text for the XML document to judge.
  std::u16string file;
  if (!LocateUrlConfigurationFile(library_path, &file)) file.clear();
  const std::u16string text = ReadConfigurationText(file, utility);

  CompanionRef<IXmlNode> document;
  if (factory.FactoryCreate(kIID_IXmlDocument, document.PutVoid()) != kS_OK || !document) return;
  CSysString xml;
  int32_t parsed = 0;
  // The call's status and the parse result are separate answers, so both are checked: a call can
  // succeed and still leave parsed at 0.
  if (!xml.Assign(text) || document->LoadXml(xml.get(), &parsed) < 0 || parsed == 0) return;
  CSysString section_path;
  CompanionRef<IXmlNode> section;
  if (!section_path.Assign(kSectionPath) ||
      document->SelectSingleNode(section_path.get(), section.Put()) != kS_OK || !section) {
    return;
  }
  std::u16string values[kBaseUrlSlotCount];
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) {
    values[slot] = KeyValue(section.get(), kUrlKeys[slot]);
  }
  // Every text is made before any slot changes, so running out of memory changes nothing.
  std::string urls[kBaseUrlSlotCount];
  bool replace[kBaseUrlSlotCount] = {};
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) {
    // With only the second key present, replace becomes {false, true, false}. A value that cannot
    // be converted to the ANSI code page is left out in the same way as an empty one.
    replace[slot] = !values[slot].empty() && platform::Utf16ToAnsi(values[slot], &urls[slot]);
  }
  ReplaceBaseUrls(urls, replace);
}

}  // namespace

bool LocateUrlConfigurationFile(const std::string& library_path, std::u16string* file) {
  try {
    // The first ".." drops the library's file name and the second its folder, so /p/bin/x64/lib
    // leads to the localisation module in /p/bin.
    std::string lingua_path = library_path;
    if (library_path.empty() ||
        !platform::PathAppend(&lingua_path,
                              "../../" + platform::ModuleFileName(kLinguaModuleName))) {
      return false;
    }
    // Declared before lingua on purpose: locals are destroyed in reverse order, so the object's
    // Release runs while the module's code is still loaded.
    ScopedModule module(LoadGuardedModule(lingua_path, ModuleSource::kParentFolder));
    if (module.get() == nullptr) return false;
    auto create = reinterpret_cast<CompanionCreateLinguaFn>(
        platform::ModuleSymbol(module.get(), kCreateLinguaSymbol));
    if (create == nullptr) return false;
    ILingua* raw = nullptr;
    // Zero means failure here, the opposite of the HRESULT calls in this file.
    if (create(&raw) == 0 || raw == nullptr) return false;
    std::unique_ptr<ILingua, LinguaRelease> lingua(raw);

    // Appending ".." to the module's path removes its file name and leaves the folder that holds
    // it.
    std::string product_folder = lingua_path;
    std::u16string product_folder16;
    if (!platform::PathAppend(&product_folder, "..") ||
        !platform::Utf8ToUtf16(product_folder, &product_folder16) ||
        lingua->Initialize(product_folder16.c_str()) == 0) {
      return false;
    }
    const int32_t language_id = lingua->CurrentLanguageId();
    // Zero-filled and terminated by hand below, so an answer that fills all 260 units still ends
    // within the array.
    char16_t folder16[kConfigPathCapacity] = {};
    if (lingua->LanguageFolder(language_id, folder16, kConfigPathCapacity) == 0) return false;
    folder16[kConfigPathCapacity - 1] = u'\0';

    std::string path;
    std::u16string path16;
    // The path is built in UTF-8 and measured again in UTF-16, where the limit includes the
    // terminator: 259 units pass, 260 fail.
    if (!platform::Utf16ToUtf8(folder16, &path) || !platform::PathAppend(&path, "fullsweep") ||
        !platform::PathAppend(&path, "fsurls.dat") || !platform::Utf8ToUtf16(path, &path16) ||
        path16.size() + 1 > kConfigPathCapacity) {
      return false;
    }
    *file = std::move(path16);
    return true;
  } catch (...) {
    return false;
  }
}

void LoadUrlConfiguration(const std::string& library_path, IObjectFactory& factory,
                          CUtilityModule& utility) noexcept {
  try {
    // The mutex is not recursive, so nothing reached from ApplyConfiguration may call
    // LoadUrlConfiguration again.
    std::lock_guard<std::mutex> hold(ConfigurationLock());
    ApplyConfiguration(library_path, factory, utility);
  } catch (...) {
    // Out of memory while building a text: the slots keep what they had.
  }
}

void LoadUrlConfiguration() noexcept {
  try {
    // The arguments are evaluated before the inner function's own try begins; without this outer
    // one, an exception from them would terminate the process.
    LoadUrlConfiguration(platform::OwnModulePath(), ProcessObjectFactory(), ProcessUtilityModule());
  } catch (...) {
  }
}

}  // namespace nimbix
