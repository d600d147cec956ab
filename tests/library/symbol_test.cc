// The shared library exports its own interface and nothing else: no name of protobuf,
// OpenSSL, minizip, the C++ runtime or the library's internals reaches its dynamic symbol
// table.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "symbol_table.h"

namespace nimbix::test {
namespace {

const std::string kLibrary = NIMBIX_LIBRARY_PATH;
const std::string kExportList = NIMBIX_EXPORT_LIST;
const std::string kProbeModule = NIMBIX_PROBE_MODULE_PATH;
const std::string kPublicHeader = NIMBIX_PUBLIC_HEADER;

TEST(ExportList, HoldsTheSixtyTwoInterfaceNames) {
  std::set<std::string> names;
  std::string error;
  ASSERT_TRUE(ReadExportList(kExportList, &names, &error)) << error;
  EXPECT_EQ(names.size(), 62u);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  }
  for (const char* family : {"CloudQueryCreate", "ApkFreeData", "InitTavrixNetBaseDll",
                             "GetOrSetCurrentBaseUrl", "SoUploadGetErrorCode"}) {
    EXPECT_EQ(names.count(family), 1u) << family;
  }
}

TEST(ExportList, PublicHeaderDeclaresExactlyTheListedNames) {
  std::set<std::string> listed;
  std::string error;
  ASSERT_TRUE(ReadExportList(kExportList, &listed, &error)) << error;
  std::ifstream in(kPublicHeader);
  ASSERT_TRUE(in) << kPublicHeader;
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  static const std::regex kDeclaration(R"(\nNIMBIX_API\s+[^;(]*?\b(\w+)\s*\()");
  std::set<std::string> declared;
  for (std::sregex_iterator it(header.begin(), header.end(), kDeclaration), end; it != end; ++it) {
    EXPECT_TRUE(declared.insert((*it)[1].str()).second) << "declared twice: " << (*it)[1];
  }
  EXPECT_EQ(declared, listed);
}

TEST(DynamicSymbols, ReaderSeesWhatAModuleExports) {
  // Guards the check below against a reader that silently finds nothing.
  std::set<std::string> names;
  std::string error;
  ASSERT_TRUE(ReadDynamicSymbols(kProbeModule, &names, &error)) << error;
  EXPECT_EQ(names.count("NimbixTestModuleAnswer"), 1u);
  EXPECT_FALSE(ReadDynamicSymbols(kProbeModule + ".missing", &names, &error));
}

TEST(DynamicSymbols, LibraryExportsOnlyListedNames) {
  std::set<std::string> allowed;
  std::set<std::string> exported;
  std::string error;
  ASSERT_TRUE(ReadExportList(kExportList, &allowed, &error)) << error;
  ASSERT_TRUE(ReadDynamicSymbols(kLibrary, &exported, &error)) << error;
  for (const std::string& name : exported) {
    EXPECT_EQ(allowed.count(name), 1u) << "libNimbix.so exports " << name;
  }
}

TEST(DynamicSymbols, LibraryExportsEveryListedName) {
  std::set<std::string> listed;
  std::set<std::string> exported;
  std::string error;
  ASSERT_TRUE(ReadExportList(kExportList, &listed, &error)) << error;
  ASSERT_TRUE(ReadDynamicSymbols(kLibrary, &exported, &error)) << error;
  for (const std::string& name : listed) {
    EXPECT_EQ(exported.count(name), 1u) << "libNimbix.so does not export " << name;
  }
}

}  // namespace
}  // namespace nimbix::test
