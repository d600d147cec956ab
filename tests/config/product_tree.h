// A host product laid out in a temporary folder from the companion stand-ins:
//
//   <root>/product/                 product folder (lingua64, its settings, language folders)
//   <root>/product/lib/             library folder (libNimbix.so's or Nimbix.dll's place)
//   <root>/product/language/2052/fullsweep/fsurls.dat
//
// Folders are 0755 and modules 0644 unless a test asks otherwise, so the trust hook lets them
// through.
#pragma once

#include <sys/types.h>
#include <string>

#include "config/companion_search.h"
#include "platform/module.h"
#include "support/temp_dir.h"

namespace nimbix::test {

// Built stand-in files (set by the build through compile definitions).
std::string StandInModule(const std::string& base_name);

class ProductTree {
 public:
  ProductTree();

  const std::string& root() const { return temp_.path(); }
  std::string product_folder() const { return temp_.path() + "/product"; }
  std::string library_folder() const { return product_folder() + "/lib"; }
  // Where the library would be: the search starts from this file name.
  std::string library_path() const {
    return library_folder() + "/" + platform::ModuleFileName("Nimbix");
  }

  // Copies a stand-in (by base name) into folder under its platform file name; returns the
  // copy's path.
  std::string AddModule(const std::string& base_name, const std::string& folder,
                        mode_t mode = 0644) const;
  // The four stand-ins where a product keeps them: base, utility and configuration modules in
  // the library folder, lingua64 in the product folder.
  void AddAllModules() const;

  // Writes a file below the product folder (creating 0755 folders) and returns its path.
  std::string WriteProductFile(const std::string& relative, const std::string& bytes) const;
  // The URL configuration file of the default language.
  std::string WriteUrlConfiguration(const std::string& bytes) const;

  // A search over this tree that reads App Paths through read_app_path (none by default).
  CompanionSearch Search() const;

 private:
  TempDir temp_;
};

// Creates a folder (and its parents) with mode 0755.
void MakeFolder(const std::string& path);

}  // namespace nimbix::test
