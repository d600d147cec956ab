#include "config/product_tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/module.h"

namespace fs = std::filesystem;

namespace nimbix::test {

std::string StandInModule(const std::string& base_name) {
  if (base_name == "Tavrixbase64") return NIMBIX_STANDIN_BASE;
  if (base_name == "Tavrixconf64") return NIMBIX_STANDIN_CONF;
  if (base_name == "TavrixUtil64") return NIMBIX_STANDIN_UTIL;
  if (base_name == "lingua64") return NIMBIX_STANDIN_LINGUA;
  // An unknown name throws, so a misspelt module stops the test at once instead of looking like
  // one that was not found.
  throw std::invalid_argument("no stand-in named " + base_name);
}

void MakeFolder(const std::string& path) {
  fs::create_directories(path);
  // Only the new leaf and what the test made below its temporary folder get 0755.
  ::chmod(path.c_str(), 0755);
}

ProductTree::ProductTree() {
  ::chmod(temp_.path().c_str(), 0755);
  MakeFolder(product_folder());
  MakeFolder(library_folder());
}

std::string ProductTree::AddModule(const std::string& base_name, const std::string& folder,
                                   mode_t mode) const {
  // This also resets an existing folder to 0755, so a test that wants another folder mode must
  // apply it after its last AddModule.
  MakeFolder(folder);
  const std::string target = folder + "/" + platform::ModuleFileName(base_name);
  fs::copy_file(StandInModule(base_name), target, fs::copy_options::overwrite_existing);
  if (::chmod(target.c_str(), mode) != 0) throw std::runtime_error("chmod " + target);
  return target;
}

void ProductTree::AddAllModules() const {
  AddModule("Tavrixbase64", library_folder());
  AddModule("Tavrixconf64", library_folder());
  AddModule("TavrixUtil64", library_folder());
  AddModule("lingua64", product_folder());
}

std::string ProductTree::WriteProductFile(const std::string& relative,
                                          const std::string& bytes) const {
  const fs::path path = fs::path(product_folder()) / relative;
  fs::create_directories(path.parent_path());
  // Folders made on the way get 0755 whatever the umask.
  for (fs::path p = path.parent_path(); p.string().size() > product_folder().size();
       p = p.parent_path()) {
    ::chmod(p.string().c_str(), 0755);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the bytes, so the file is complete when its path is returned.
  out.close();
  ::chmod(path.string().c_str(), 0644);
  return path.string();
}

std::string ProductTree::WriteUrlConfiguration(const std::string& bytes) const {
  return WriteProductFile("language/2052/fullsweep/fsurls.dat", bytes);
}

CompanionSearch ProductTree::Search() const {
  CompanionSearch search;
  search.library_path = library_path();
  search.read_app_path = [](std::string*) { return false; };
  return search;
}

}  // namespace nimbix::test
