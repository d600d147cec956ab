/*
 * Builds candidate paths for a companion module and settles on the first that names a regular
 * file. FindCompanionModule turns the base name into a platform file name once, then joins it to
 * each starting point of the CompanionSearch. Its path and source outputs are written only on
 * success, so callers must test the result before reading them.
 */
#include "config/companion_search.h"

#include "platform/file.h"
#include "platform/module.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace nimbix {

namespace {

constexpr char kProductProgram[] = "Tavrixsafe.exe";

// path + relative step, folded; false when the result is too long.
[[nodiscard]] bool Appended(const std::string& path, const std::string& more, std::string* out) {
  // The join is done on a copy, so *out keeps its old value when the path gets too long.
  std::string result = path;
  if (!platform::PathAppend(&result, more)) return false;
  *out = std::move(result);
  return true;
}

bool IsFile(const std::string& path) {
  platform::FileStatus status;
  return platform::GetFileStatus(path, &status) && status.is_regular;
}

}  // namespace

CompanionSearch DefaultCompanionSearch() {
  CompanionSearch search;
  search.library_path = platform::OwnModulePath();
  search.read_app_path = [](std::string* folder) {
    return platform::ReadAppPathValue(kProductProgram, folder);
  };
  return search;
}

bool FindCompanionModule(const CompanionSearch& search, std::string_view base_name,
                         std::string* path, ModuleSource* source) {
  const std::string file_name = platform::ModuleFileName(base_name);
  std::string candidate;
  // With the library at /opt/app/lib.so and a module file m.so, the two steps give /opt/app/m.so
  // and then /opt/m.so.
  if (!search.library_path.empty()) {
    // The library's file name plus "../name" names the module beside the library, and one
    // more "../" its parent folder.
    if (Appended(search.library_path, "../" + file_name, &candidate) && IsFile(candidate)) {
      *path = candidate;
      *source = ModuleSource::kLibraryFolder;
      return true;
    }
    if (Appended(search.library_path, "../../" + file_name, &candidate) && IsFile(candidate)) {
      *path = candidate;
      *source = ModuleSource::kParentFolder;
      return true;
    }
  }
  std::string folder;
  // The reader runs only after both library folders have failed; an unset one is skipped, since
  // calling an empty std::function throws.
  if (search.read_app_path && search.read_app_path(&folder) && !folder.empty() &&
      Appended(folder, file_name, &candidate) && IsFile(candidate)) {
    *path = candidate;
    *source = ModuleSource::kAppPath;
    return true;
  }
  return false;
}

}  // namespace nimbix
