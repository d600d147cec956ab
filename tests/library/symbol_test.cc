// The shared library exports its own interface and nothing else: no name of protobuf,
// OpenSSL, minizip, the C++ runtime or the library's internals reaches its dynamic symbol
// table.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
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
  // A declaration is a line starting "NIMBIX_API " whose name is the word before its first '('
  // (none before a ';'). Plain parsing: libstdc++'s <regex> trips gcc's -Wmaybe-uninitialized
  // at -O2 under the sanitizers.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::set<std::string> declared;
  const std::string mark = "\nNIMBIX_API";
  for (size_t at = header.find(mark); at != std::string::npos; at = header.find(mark, at + 1)) {
    const size_t begin = at + mark.size();
    if (begin >= header.size() || !std::isspace(static_cast<unsigned char>(header[begin])))
      continue;
    const size_t paren = header.find_first_of(";(", begin);
    if (paren == std::string::npos || header[paren] != '(') continue;
    size_t end = paren;
    while (end > begin && std::isspace(static_cast<unsigned char>(header[end - 1]))) --end;
    size_t start = end;
    while (start > begin && word(header[start - 1])) --start;
    if (start == end) continue;
    const std::string name = header.substr(start, end - start);
    EXPECT_TRUE(declared.insert(name).second) << "declared twice: " << name;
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
