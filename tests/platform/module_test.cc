/*
 * Exercises module loading with a small shared object built beside the test: load, symbol lookup,
 * search by file name, unload, and the path of the running code. Further tests cover the naming
 * rule and the check of a module file's modes and owners. Loaded modules are state of the whole
 * process, so tests that load the shared object unload it at their end; LoadsLooksUpAndUnloads
 * requires it to be absent when it starts.
 */
#include "platform/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace nimbix::platform {
namespace {

namespace fs = std::filesystem;

// The module built beside this test (tests/platform/CMakeLists.txt).
const std::string kTestModule = NIMBIX_TEST_MODULE_PATH;

// Paths are compared after links and relative steps are resolved, because the loader may report
// another spelling of the same file. With a null buffer realpath allocates the result, which is
// freed here; on failure the result is empty, and freeing null does nothing.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return result;
}

TEST(Module, LoadsLooksUpAndUnloads) {
  const std::string file_name = fs::path(kTestModule).filename().string();
  // A null output asks only whether the module is loaded, without fetching its path.
  ASSERT_FALSE(FindLoadedModule(file_name, nullptr)) << "loaded before the test";

  ModuleHandle module = LoadModule(kTestModule);
  ASSERT_NE(module, nullptr);
  // The symbol comes back untyped, so the cast must match the function's real signature in the
  // module.
  auto answer = reinterpret_cast<int (*)()>(ModuleSymbol(module, "NimbixTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(ModuleSymbol(module, "NoSuchSymbol"), nullptr);
  EXPECT_EQ(ModuleSymbol(module, nullptr), nullptr);

  std::string full_path;
  ASSERT_TRUE(FindLoadedModule(file_name, &full_path));
  EXPECT_EQ(RealPath(full_path), RealPath(kTestModule));

  // A second load takes a second reference: the module stays until both are dropped.
  ModuleHandle again = LoadModule(full_path);
  // Loading the file again gives the same handle, not a second copy, so each LoadModule needs its
  // own UnloadModule.
  EXPECT_EQ(again, module);
  UnloadModule(again);
  EXPECT_TRUE(FindLoadedModule(file_name, nullptr));
  UnloadModule(module);
  EXPECT_FALSE(FindLoadedModule(file_name, nullptr));
}

TEST(Module, LoadedByARelativeNameIsReportedByItsAbsolutePath) {
  const fs::path module(kTestModule);
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process. It is changed only so that "./" finds the
  // module, and restored before the first ASSERT, which could leave the test early.
  fs::current_path(module.parent_path());
  ModuleHandle handle = LoadModule("./" + module.filename().string());
  fs::current_path(previous);
  ASSERT_NE(handle, nullptr);
  std::string full_path;
  EXPECT_TRUE(FindLoadedModule(module.filename().string(), &full_path));
  // The reported path must be absolute, since the folder it was loaded from is no longer the
  // current one.
  EXPECT_EQ(full_path.front(), '/');
  EXPECT_EQ(RealPath(full_path), RealPath(kTestModule));
  UnloadModule(handle);
}

TEST(Module, FailuresGiveNull) {
  test::TempDir dir;
  const std::string not_a_module = dir.Write("libfake.so", "this is not an ELF file");
  // The four failures are an empty path, a missing file, a file that is not a module and a folder.
  const std::string kPaths[] = {"", dir.File("libmissing.so"), not_a_module, dir.path()};
  for (const std::string& path : kPaths) {
    EXPECT_EQ(LoadModule(path), nullptr) << path;
  }
  EXPECT_EQ(ModuleSymbol(nullptr, "NimbixTestModuleAnswer"), nullptr);
  // Unloading null must do nothing, so a caller can pass on the result of a failed load.
  UnloadModule(nullptr);
}

TEST(Module, FindsLoadedModulesByExactFileName) {
  std::string libc;
  ASSERT_TRUE(FindLoadedModule("libc.so.6", &libc));
  EXPECT_EQ(libc.front(), '/');
  EXPECT_TRUE(fs::exists(libc)) << libc;

  std::string untouched = "untouched";
  // Near misses of "libc.so.6": a shortened name, another case and a name without its first
  // letter. None may match, so the comparison covers the whole name and respects case; the output
  // also stays as it was.
  const char* kAbsent[] = {"", "libc.so", "LIBC.SO.6", "ibc.so.6", "libnimbix-not-loaded.so"};
  for (const char* name : kAbsent) {
    EXPECT_FALSE(FindLoadedModule(name, &untouched)) << name;
  }
  EXPECT_EQ(untouched, "untouched");
}

TEST(Module, OwnPathIsTheFileThisCodeRunsFrom) {
  // Linked statically into this test, the library's code lives in the executable.
  char exe[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the zero written at
  // exe[n].
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string own = OwnModulePath();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(RealPath(own), RealPath(exe));
}

TEST(Module, OwnPathInsideASharedObjectIsThatObject) {
  ModuleHandle module = LoadModule(kTestModule);
  ASSERT_NE(module, nullptr);
  auto own_path =
      reinterpret_cast<int (*)(char*, int)>(ModuleSymbol(module, "NimbixTestModuleOwnPath"));
  ASSERT_NE(own_path, nullptr);
  char path[PATH_MAX];
  // The call runs inside the shared object, so its answer must be that file and not the
  // executable, as it is in the test above.
  ASSERT_GT(own_path(path, sizeof path), 0);
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(RealPath(path), RealPath(kTestModule));
  UnloadModule(module);
}

TEST(Module, FileNamesFollowTheSharedLibraryConvention) {
  // One ".dll" ending is dropped in any letter case, then "lib" and ".so" are added. So
  // "x.dll.dll" loses only the last ending and gives "libx.dll.so", while "name.so" keeps its own
  // and gives "libname.so.so".
  const std::pair<const char*, const char*> kCases[] = {
      {"lingua64", "liblingua64.so"},
      {"lingua64.dll", "liblingua64.so"},
      {"Tavrixbase64.DLL", "libTavrixbase64.so"},
      {"TavrixUtil64.Dll", "libTavrixUtil64.so"},
      {"x.dll.dll", "libx.dll.so"},
      {"name.so", "libname.so.so"},
  };
  for (const auto& [base, file] : kCases) {
    EXPECT_EQ(ModuleFileName(base), file) << base;
  }
}

// Folders and files with chosen modes and owners for the trust check.
class TrustedModule : public testing::Test {
 protected:
  std::string Folder(const std::string& name, mode_t mode) {
    std::string path = dir_.File(name);
    fs::create_directories(path);
    // The mode is set by chmod because the process's umask would remove bits from a mode given at
    // creation.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string File(const std::string& folder, const std::string& name, mode_t mode) {
    std::string path = folder + "/" + name;
    std::ofstream(path) << "module";
    // The mode is applied after writing, since a mode such as 0444 would stop the owner from
    // opening the file for writing.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }
  test::TempDir dir_;
};

TEST_F(TrustedModule, ModesDecide) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    bool trusted;
  };
  // The write bits for group (020) and others (002) decide, on the file and on its folder alike:
  // 0664 fails by the first, 0646 by the second. The sticky bit in 01777 does not make up for a
  // folder open to all.
  const Case kCases[] = {
      {"closed", 0755, 0644, true},
      {"owner_only", 0700, 0600, true},
      {"read_only", 0555, 0444, true},
      {"group_writable_file", 0755, 0664, false},
      {"other_writable_file", 0755, 0646, false},
      {"group_writable_folder", 0775, 0644, false},
      {"other_writable_folder", 0757, 0644, false},
      {"sticky_shared_folder", 01777, 0644, false},
  };
  for (const Case& c : kCases) {
    std::string folder = Folder(c.name, c.folder_mode);
    std::string file = File(folder, "libm.so", c.file_mode);
    EXPECT_EQ(IsTrustedModuleFile(file), c.trusted) << c.name;
    chmod(folder.c_str(), 0755);  // so that the folder can be removed
  }
}

TEST_F(TrustedModule, SymbolicLinksAreJudgedByTheirTarget) {
  std::string closed = Folder("closed", 0755);
  std::string open = Folder("open", 0777);
  std::string good = File(closed, "libgood.so", 0644);
  std::string exposed = File(open, "libexposed.so", 0644);
  // The two links cross over. A link in the open folder to the file in the closed one passes, and
  // the reverse fails, so the target's folder counts and the link's does not.
  fs::create_symlink(good, open + "/link-to-good.so");
  fs::create_symlink(exposed, closed + "/link-to-exposed.so");
  EXPECT_TRUE(IsTrustedModuleFile(open + "/link-to-good.so"));
  EXPECT_FALSE(IsTrustedModuleFile(closed + "/link-to-exposed.so"));
  fs::create_symlink(closed + "/missing.so", closed + "/dangling.so");
  EXPECT_FALSE(IsTrustedModuleFile(closed + "/dangling.so"));
  chmod(open.c_str(), 0755);
}

TEST_F(TrustedModule, OnlyRegularFilesQualify) {
  std::string closed = Folder("closed", 0755);
  Folder("closed/sub", 0755);
  // A folder is refused even with modes that would suit a file's parent.
  EXPECT_FALSE(IsTrustedModuleFile(closed + "/sub"));
  EXPECT_FALSE(IsTrustedModuleFile(closed + "/missing.so"));
  EXPECT_FALSE(IsTrustedModuleFile(""));
}

TEST_F(TrustedModule, OwnersOtherThanRootOrTheUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const uid_t kOther = 65534;  // nobody
  std::string closed = Folder("closed", 0755);
  std::string foreign_file = File(closed, "libforeign.so", 0644);
  ASSERT_EQ(chown(foreign_file.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(IsTrustedModuleFile(foreign_file));

  std::string foreign_folder = Folder("foreign", 0755);
  std::string file = File(foreign_folder, "libm.so", 0644);
  ASSERT_EQ(chown(foreign_folder.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(IsTrustedModuleFile(file));
  // The file's own owner stayed the same throughout, so giving only the folder back to root shows
  // that the folder's owner made the difference.
  ASSERT_EQ(chown(foreign_folder.c_str(), 0, 0), 0);
  EXPECT_TRUE(IsTrustedModuleFile(file));
}

}  // namespace
}  // namespace nimbix::platform
