// Finding the host product's companion modules on disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/module_trust.h"

namespace nimbix {

// Where the search looks: this library's own file and the product's App Paths entry. The
// process-wide companions use DefaultCompanionSearch(); tests point a search at a product tree
// of their own.
struct CompanionSearch {
  // Full file name of this library; the library folder and its parent are searched.
  std::string library_path;
  // Reads the App Paths "path" value of the product into *folder; false when there is none.
  std::function<bool(std::string* folder)> read_app_path;
};

// This library's path and the App Paths value of "Tavrixsafe.exe".
CompanionSearch DefaultCompanionSearch();

// Looks for the module with the given base name (e.g. "Tavrixbase64"): in the library's
// folder, then in its parent, then in the App Paths folder. True with the first candidate that
// exists; it is not loaded and not yet checked by the trust hook.
[[nodiscard]] bool FindCompanionModule(const CompanionSearch& search, std::string_view base_name,
                                       std::string* path, ModuleSource* source);

}  // namespace nimbix
