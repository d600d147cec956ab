// The object factory, the utility module, the guarded loader and the trust hook, driven
// against the stand-in modules in temporary product trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/companion_ref.h"
#include "config/module_trust.h"
#include "config/object_factory.h"
#include "config/product_tree.h"
#include "config/utility_module.h"
#include "platform/module.h"

namespace nimbix {
namespace {

using test::ProductTree;

// Failures come back in two forms: an empty string when the factory hands out no provider, and
// "<failed>" when a provider exists but its GetMachineId does not return kS_OK. The HRESULT
// written through hr is the factory's alone, so a caller can tell a refused creation from a
// refused id.
std::string MachineId(IObjectFactory& factory, HRESULT* hr) {
  CompanionRef<IMachineIdProvider> provider;
  *hr = factory.FactoryCreate(kIID_IMachineIdProvider, provider.PutVoid());
  if (*hr != kS_OK || !provider) return std::string();
  // Zero-filling gives the copying loop below a null to stop at when a short id is written without
  // one.
  char16_t buffer[512] = {};
  if (provider->GetMachineId(buffer, 512) != kS_OK) return "<failed>";
  std::string ascii;
  // Each UTF-16 unit is cut to one char, which preserves ASCII only; ids compared through this
  // helper must stay ASCII.
  for (const char16_t* p = buffer; *p != u'\0'; ++p) ascii.push_back(static_cast<char>(*p));
  return ascii;
}

// Sets an environment variable for one scope and puts back the earlier state on exit, telling a
// variable that was unset from one that was set but empty. The name is kept as a pointer, so it
// must outlive the object; the tests pass string literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the environment changes.
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The two modules sit in different folders, base in lib and configuration one level up, so the
// search has to resolve each module on its own rather than settle on one folder for both.
TEST(ObjectFactory, BaseBesideTheLibraryAndConfigurationInItsParentAreBothFound) {
  ProductTree tree;
  tree.AddModule("Tavrixbase64", tree.library_folder());
  tree.AddModule("Tavrixconf64", tree.product_folder());
  CObjectFactory factory(tree.Search());
  EXPECT_TRUE(factory.base_loaded());
  EXPECT_TRUE(factory.conf_loaded());

  // The variable is set only after both modules have reported loaded, so "machine-7" can come back
  // only if the id is read at or after this point, not while loading.
  ScopedEnv id("NIMBIX_COMPANION_MACHINE_ID", "machine-7");
  HRESULT hr = 0;
  EXPECT_EQ(MachineId(factory, &hr), "machine-7");
  CompanionRef<IXmlNode> document;
  EXPECT_EQ(factory.FactoryCreate(kIID_IXmlDocument, document.PutVoid()), kS_OK);
  EXPECT_TRUE(document);
}

// Each row gives which modules are present, what is requested and the result. With both present,
// an XML request passes from base to configuration and succeeds; with base alone the same request
// ends in kE_NOTIMPL, while a refusal by the configuration module surfaces as kE_NOINTERFACE.
TEST(ObjectFactory, AFailingBaseCreateObjectFallsThroughToTheConfigurationModule) {
  struct Case {
    const char* name;
    bool base;
    bool conf;
    const InterfaceId* iid;
    HRESULT expected;
  };
  const Case cases[] = {
      // The base stand-in makes only machine-id providers: XML comes from the second module.
      {"xml from conf", true, true, &kIID_IXmlDocument, kS_OK},
      {"machine id from base", true, true, &kIID_IMachineIdProvider, kS_OK},
      // The configuration module's own refusal is what the caller sees.
      {"machine id without base", false, true, &kIID_IMachineIdProvider, kE_NOINTERFACE},
      {"xml without conf", true, false, &kIID_IXmlDocument, kE_NOTIMPL},
      {"reader from neither", true, true, &kIID_IProtectedFileReader, kE_NOINTERFACE},
  };
  ScopedEnv id("NIMBIX_COMPANION_MACHINE_ID", "m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree and factory for each row keep the modules of one row from answering the requests
    // of the next.
    ProductTree tree;
    if (c.base) tree.AddModule("Tavrixbase64", tree.library_folder());
    if (c.conf) tree.AddModule("Tavrixconf64", tree.library_folder());
    CObjectFactory factory(tree.Search());
    void* object = nullptr;
    const HRESULT hr = factory.FactoryCreate(*c.iid, &object);
    EXPECT_EQ(hr, c.expected);
    // The out pointer must agree with the result in both directions: non-null on kS_OK and still
    // null on either error code.
    EXPECT_EQ(object != nullptr, hr == kS_OK);
    // The raw pointer carries a reference that nothing else drops here. It is released before the
    // factory leaves scope at the end of the iteration, since the object's code lives in a module
    // the factory holds.
    if (object != nullptr) static_cast<IUnknownObject*>(object)->Release();
  }
}

TEST(ObjectFactory, WithoutModulesEveryRequestIsNotImplementedAndTheSearchRunsOnce) {
  ProductTree tree;
  // Counts calls to the App Paths callback, which is how the test observes whether a search took
  // place.
  int app_path_reads = 0;
  CompanionSearch search = tree.Search();
  const std::string elsewhere = tree.root() + "/elsewhere";
  search.read_app_path = [&](std::string* folder) {
    ++app_path_reads;
    *folder = elsewhere;
    return true;
  };
  CObjectFactory factory(search);
  const InterfaceId* iids[] = {&kIID_IMachineIdProvider, &kIID_IXmlDocument,
                               &kIID_IProtectedFileReader, &kIID_IUnknown};
  for (const InterfaceId* iid : iids) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory.FactoryCreate(*iid, &object), kE_NOTIMPL);
  }
  // The count is taken after four requests instead of being compared with a fixed number, so the
  // test does not depend on how many reads one search makes. It only requires that the App Paths
  // step was reached and that the count stays put afterwards.
  const int reads_after_first_attempt = app_path_reads;
  EXPECT_GT(reads_after_first_attempt, 0);

  // Modules that appear later, even in the App Paths folder, are not searched for again.
  test::MakeFolder(elsewhere);
  tree.AddModule("Tavrixbase64", elsewhere);
  // One module goes into the App Paths folder and the other into the library folder, so a repeated
  // search would find something in either place and change the results below.
  tree.AddModule("Tavrixconf64", tree.library_folder());
  void* object = nullptr;
  EXPECT_EQ(factory.FactoryCreate(kIID_IXmlDocument, &object), kE_NOTIMPL);
  EXPECT_EQ(app_path_reads, reads_after_first_attempt);
  EXPECT_FALSE(factory.base_loaded());
}

TEST(ObjectFactory, TheAppPathsFolderIsTheLastCandidate) {
#if defined(_WIN32)
  GTEST_SKIP() << "the App Paths value comes from a POSIX settings file here; Windows reads it "
                  "from the registry";
#else
  ProductTree tree;
  const std::string installed = tree.root() + "/installed";
  tree.AddModule("Tavrixbase64", installed);
  tree.AddModule("Tavrixconf64", installed);
  // The registry stand-in of the platform layer, pointed at a settings file of this test.
  const std::string app_paths = tree.root() + "/app-paths";
  // The entry that matters differs from a plain one in letter case and in the spaces around "=",
  // and follows a comment and another program's entry, so the lookup must skip two lines, ignore
  // case and trim. The temporary stream is destroyed at the end of this statement, which flushes
  // the file before anything reads it.
  std::ofstream(app_paths) << "# test\nother.exe=/nowhere\nTAVRIXSAFE.EXE = " << installed << "\n";
  ScopedEnv env("NIMBIX_APP_PATHS", app_paths);
  CompanionSearch search = DefaultCompanionSearch();
  // The library path is moved into the tree, whose lib and product folders hold no modules. Both
  // modules can then come only from the App Paths folder.
  search.library_path = tree.library_path();
  CObjectFactory factory(search);
  EXPECT_TRUE(factory.base_loaded());
  EXPECT_TRUE(factory.conf_loaded());
#endif
}

TEST(ObjectFactory, TheRegistryStandInIsReadOnlyDuringTheFirstAttempt) {
  ProductTree tree;
  const std::string installed = tree.root() + "/installed";
  const std::string app_paths = tree.root() + "/app-paths";
  // The variable names a file that does not exist yet, so the first attempt finds no entry at all.
  ScopedEnv env("NIMBIX_APP_PATHS", app_paths);
  CompanionSearch search = DefaultCompanionSearch();
  search.library_path = tree.library_path();
  CObjectFactory factory(search);
  void* object = nullptr;
  EXPECT_EQ(factory.FactoryCreate(kIID_IXmlDocument, &object), kE_NOTIMPL);

  // The entry and the modules it names appear only after the first attempt.
  tree.AddModule("Tavrixbase64", installed);
  tree.AddModule("Tavrixconf64", installed);
  std::ofstream(app_paths) << "Tavrixsafe.exe=" << installed << "\n";
  // By now the settings file and both modules are in place, and a new lookup would succeed. The
  // unchanged kE_NOTIMPL shows that the failed first attempt is remembered.
  EXPECT_EQ(factory.FactoryCreate(kIID_IXmlDocument, &object), kE_NOTIMPL);
  EXPECT_EQ(object, nullptr);
}

TEST(ModuleTrust, OnlyFilesNobodyElseCanChangeAreLoaded) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX modes, owners and links decide trust here; the Windows check reads the "
                  "owner and DACL instead";
#else
  // Each refused row opens one side only, file or folder. For example, 0664 adds the group write
  // bit and 0646 the write bit for others, both in a 0755 folder. In 01777 the sticky bit limits
  // who may delete or rename entries, yet the folder is still refused.
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    bool loaded;
  };
  const Case cases[] = {
      {"0644 in 0755", 0644, 0755, true},
      {"0755 in 0700", 0755, 0700, true},
      {"group-writable file", 0664, 0755, false},
      {"world-writable file", 0646, 0755, false},
      {"group-writable folder", 0644, 0775, false},
      {"world-writable folder", 0644, 0757, false},
      {"sticky world-writable folder", 0644, 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductTree tree;
    const std::string folder = tree.root() + "/modules";
    const std::string path = tree.AddModule("Tavrixbase64", folder, c.file_mode);
    // The folder's mode is set after AddModule, which resets the folder to 0755 through
    // MakeFolder; in the other order every folder row would test 0755.
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    EXPECT_EQ(ModuleTrusted(path, ModuleSource::kLibraryFolder), c.loaded);
    platform::ModuleHandle handle = LoadGuardedModule(path, ModuleSource::kLibraryFolder);
    EXPECT_EQ(handle != nullptr, c.loaded);
    // Refused rows reach this call as well, with a null handle.
    platform::UnloadModule(handle);

    // The factory goes through the same hook.
    ProductTree product;
    product.AddModule("Tavrixbase64", product.library_folder(), c.file_mode);
    product.AddModule("Tavrixconf64", product.library_folder(), c.file_mode);
    // This comes after both AddModule calls for the same reason: each of them puts the folder back
    // to 0755.
    ASSERT_EQ(::chmod(product.library_folder().c_str(), c.folder_mode), 0);
    CObjectFactory factory(product.Search());
    EXPECT_EQ(factory.base_loaded(), c.loaded);
    EXPECT_EQ(factory.conf_loaded(), c.loaded);
    ::chmod(product.library_folder().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
  }
#endif
}

TEST(ModuleTrust, SymbolicLinksAreJudgedByWhatTheyPointAt) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX modes, owners and links decide trust here; the Windows check reads the "
                  "owner and DACL instead";
#else
  ProductTree tree;
  const std::string trusted = tree.AddModule("Tavrixbase64", tree.root() + "/real", 0644);
  const std::string open_folder = tree.root() + "/open";
  const std::string untrusted = tree.AddModule("Tavrixbase64", open_folder, 0644);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const std::string links = tree.root() + "/links";
  test::MakeFolder(links);
  ASSERT_EQ(::symlink(trusted.c_str(), (links + "/good.so").c_str()), 0);
  ASSERT_EQ(::symlink(untrusted.c_str(), (links + "/bad.so").c_str()), 0);
  // This link has a module's name but leads to a folder, so resolving is not enough: the target
  // must also be a file.
  ASSERT_EQ(::symlink(links.c_str(), (links + "/folder.so").c_str()), 0);
  // A link without a target is refused just like the path with no entry at all that is checked
  // last.
  ASSERT_EQ(::symlink((links + "/missing").c_str(), (links + "/dangling.so").c_str()), 0);

  EXPECT_TRUE(ModuleTrusted(links + "/good.so", ModuleSource::kLibraryFolder));
  EXPECT_FALSE(ModuleTrusted(links + "/bad.so", ModuleSource::kLibraryFolder));
  EXPECT_FALSE(ModuleTrusted(links + "/folder.so", ModuleSource::kLibraryFolder));
  EXPECT_FALSE(ModuleTrusted(links + "/dangling.so", ModuleSource::kLibraryFolder));
  EXPECT_FALSE(ModuleTrusted(tree.root() + "/nothing.so", ModuleSource::kAppPath));
  ::chmod(open_folder.c_str(), 0755);
#endif
}

// The file a loader brought in, by the name the dynamic linker keeps for it.
std::string LoadedFile(const std::string& file_name) {
  // The path is used only when the lookup succeeds; otherwise a marker that no real path equals is
  // returned, so callers can compare for both states.
  std::string path;
  return platform::FindLoadedModule(file_name, &path) ? path : "<not loaded>";
}

#if !defined(_WIN32)
// Resolves links in the path so that it can be compared with the name the linker reports, even
// when the temporary folder is itself reached through a link. With a null second argument realpath
// allocates the result, so it is freed here; free accepts the null of a failed call.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string result = real != nullptr ? real : "<unresolved>";
  std::free(real);
  return result;
}
#endif

TEST(ModuleTrust, EveryLoaderLoadsTheFileTheHookJudgedNotTheLinkToIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX modes, owners and links decide trust here; the Windows check reads the "
                  "owner and DACL instead";
#else
  // A link in a folder anyone may change can be pointed elsewhere between the check and the
  // load; loading the resolved file leaves nothing to swap.
  const std::string file_name = platform::ModuleFileName("Tavrixbase64");
  ProductTree tree;
  const std::string real = RealPath(tree.AddModule("Tavrixbase64", tree.root() + "/real"));
  const std::string open = tree.root() + "/open";
  test::MakeFolder(open);
  // The link bears the module's own file name, so the lookup by name would also find it if a
  // loader had opened the link's path instead of the target.
  ASSERT_EQ(::symlink(real.c_str(), (open + "/" + file_name).c_str()), 0);
  // The folder holding the link is open to everyone while the target's folder stays 0755. The
  // loads below succeed because the resolved file is what gets judged.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);

  platform::ModuleHandle guarded =
      LoadGuardedModule(open + "/" + file_name, ModuleSource::kLibraryFolder);
  ASSERT_NE(guarded, nullptr);
  EXPECT_EQ(LoadedFile(file_name), real);
  // Each loader's handle is given up before the next one runs; otherwise a copy still loaded could
  // satisfy the next LoadedFile check.
  platform::UnloadModule(guarded);

  platform::ModuleHandle trusted =
      LoadTrustedModule(open + "/" + file_name, ModuleSource::kAppPath);
  ASSERT_NE(trusted, nullptr);
  EXPECT_EQ(LoadedFile(file_name), real);
  platform::UnloadModule(trusted);

  CompanionSearch search = tree.Search();
  search.read_app_path = [&](std::string* folder) {
    *folder = open;
    return true;
  };
  {
    // The library and product folders are empty in this tree, so the factory can reach base only
    // through the App Paths callback and its link. The inner scope destroys the factory before the
    // check that the module is gone.
    CObjectFactory factory(search);
    ASSERT_TRUE(factory.base_loaded());
    EXPECT_EQ(LoadedFile(file_name), real);
  }
  EXPECT_EQ(LoadedFile(file_name), "<not loaded>");
  ::chmod(open.c_str(), 0755);
#endif
}

TEST(CompanionRelease, ModulesGoWhenTheirOwnersGo) {
  ProductTree tree;
  tree.AddAllModules();
  const std::string names[] = {platform::ModuleFileName("Tavrixbase64"),
                               platform::ModuleFileName("Tavrixconf64"),
                               platform::ModuleFileName("TavrixUtil64")};
  {
    // Declaration order matters: the reader is destroyed first, while the utility module that
    // holds its code is still loaded, and the two owners follow. After the block all three names
    // must be unknown to the linker.
    CObjectFactory factory(tree.Search());
    CUtilityModule utility(tree.Search());
    ASSERT_TRUE(factory.base_loaded());
    ASSERT_TRUE(factory.conf_loaded());
    CompanionRef<IProtectedFileReader> reader;
    ASSERT_EQ(utility.UtilCreateObject(reader.PutVoid()), kS_OK);
    for (const std::string& name : names) EXPECT_NE(LoadedFile(name), "<not loaded>") << name;
  }
  for (const std::string& name : names) EXPECT_EQ(LoadedFile(name), "<not loaded>") << name;
}

TEST(ModuleTrust, AFileOwnedBySomeoneElseIsRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX modes, owners and links decide trust here; the Windows check reads the "
                  "owner and DACL instead";
#else
  // Handing a file to another user needs root, so elsewhere the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  ProductTree tree;
  const std::string path = tree.AddModule("Tavrixbase64", tree.library_folder());
  // The same file passes before its owner changes, which pins the later refusal on ownership and
  // not on mode or folder.
  ASSERT_TRUE(ModuleTrusted(path, ModuleSource::kLibraryFolder));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ModuleTrusted(path, ModuleSource::kLibraryFolder));
  CObjectFactory factory(tree.Search());
  EXPECT_FALSE(factory.base_loaded());
#endif
}

// Each row puts the module in at most one of the three candidate folders, so a success identifies
// the candidate that supplied it.
TEST(UtilityModule, CreatesTheReaderFromTheFirstCandidate) {
  struct Case {
    const char* name;
    bool in_library_folder;
    bool in_parent_folder;
    bool in_app_path;
    HRESULT expected;
  };
  const Case cases[] = {
      {"library folder", true, false, false, kS_OK},
      {"parent folder", false, true, false, kS_OK},
      {"app path", false, false, true, kS_OK},
      {"nowhere", false, false, false, kE_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductTree tree;
    const std::string installed = tree.root() + "/installed";
    if (c.in_library_folder) tree.AddModule("TavrixUtil64", tree.library_folder());
    if (c.in_parent_folder) tree.AddModule("TavrixUtil64", tree.product_folder());
    if (c.in_app_path) tree.AddModule("TavrixUtil64", installed);
    CompanionSearch search = tree.Search();
    // The callback reports a folder in every row, even when nothing was installed there. The
    // "nowhere" row therefore also covers an App Paths entry whose folder is missing.
    search.read_app_path = [&](std::string* folder) {
      *folder = installed;
      return true;
    };
    CUtilityModule utility(search);
    CompanionRef<IProtectedFileReader> reader;
    EXPECT_EQ(utility.UtilCreateObject(reader.PutVoid()), c.expected);
    EXPECT_EQ(static_cast<bool>(reader), c.expected == kS_OK);
  }
}

TEST(UtilityModule, AModuleAlreadyLoadedIsUsedThroughItsLoadedCopy) {
#if defined(_WIN32)
  GTEST_SKIP() << "a 0666 module stands for one the trust hook refuses, which POSIX modes do not "
                  "make on Windows";
#else
  // The copy to be loaded lives in a tree of its own, outside the candidates of the search under
  // test.
  ProductTree loaded_tree;
  const std::string loaded_copy =
      loaded_tree.AddModule("TavrixUtil64", loaded_tree.library_folder());

  // The candidate beside this library is one the trust hook refuses.
  ProductTree tree;
  tree.AddModule("TavrixUtil64", tree.library_folder(), 0666);
  {
    // First, without a loaded copy, the 0666 candidate must fail. This shows that the later
    // success comes from the copy already in the process.
    CUtilityModule utility(tree.Search());
    void* object = nullptr;
    EXPECT_EQ(utility.UtilCreateObject(&object), kE_NOTIMPL);
  }
  // LoadModule is called directly and the handle kept, so the process holds a module of the same
  // file name before the second search begins.
  platform::ModuleHandle held = platform::LoadModule(loaded_copy);
  ASSERT_NE(held, nullptr);
  {
    CUtilityModule utility(tree.Search());
    CompanionRef<IProtectedFileReader> reader;
    EXPECT_EQ(utility.UtilCreateObject(reader.PutVoid()), kS_OK);
    EXPECT_TRUE(reader);
  }
  // The handle is dropped after the inner scope, so the reader and the utility object are gone
  // before this last hold on the module is released.
  platform::UnloadModule(held);
#endif
}

TEST(UtilityModule, AnAppPathsModuleMustPassTheTrustHookEvenWhenACopyIsLoaded) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX modes, owners and links decide trust here; the Windows check reads the "
                  "owner and DACL instead";
#else
  ProductTree loaded_tree;
  platform::ModuleHandle held =
      platform::LoadModule(loaded_tree.AddModule("TavrixUtil64", loaded_tree.library_folder()));
  ASSERT_NE(held, nullptr);
  ProductTree tree;
  const std::string installed = tree.root() + "/installed";
  // The refused candidate sits in the App Paths folder this time, not beside the library. Here the
  // loaded copy of the same name does not help, and the request must end in kE_NOTIMPL.
  tree.AddModule("TavrixUtil64", installed, 0666);
  CompanionSearch search = tree.Search();
  search.read_app_path = [&](std::string* folder) {
    *folder = installed;
    return true;
  };
  CUtilityModule utility(search);
  void* object = nullptr;
  EXPECT_EQ(utility.UtilCreateObject(&object), kE_NOTIMPL);
  platform::UnloadModule(held);
#endif
}

}  // namespace
}  // namespace nimbix
