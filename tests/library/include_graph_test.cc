// The library's layers only include downwards, as src/layers.txt lays them out; the build
// links the layers from the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "include_graph_scan.h"
#include "include_scan.h"
#include "support/temp_dir.h"

namespace nimbix::test {
namespace {

// Uses EXPECT because ASSERT macros need a function returning void. After a parse failure the
// caller therefore still gets a table, holding only the lines before the bad one.
LayerTable TableOf(const std::string& text) {
  LayerTable table;
  std::string error;
  EXPECT_TRUE(table.Parse(text, &error)) << error;
  return table;
}

LayerTable LibraryTable() {
  return TableOf(ReadFileBytes(std::string(NIMBIX_SOURCE_DIR) + "/src/layers.txt"));
}

// Covers, in order, a use before its definition, a repeated name, a missing colon, an indented
// line and a missing layer name. The last case also shows that comment lines count towards the
// reported line number.
TEST(IncludeGraph, RejectsMalformedTables) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"util : platform\nplatform :\n", "line 1: util builds on platform, which is not a layer"},
      {"platform :\nplatform :\n", "line 2: platform is named twice"},
      {"platform\n", "line 1: expected"},
      {"platform :\n  util : platform\n", "line 2: expected"},
      {"# comment\n: platform\n", "line 2: expected"},
  };
  for (const auto& c : kCases) {
    LayerTable table;
    std::string error;
    EXPECT_FALSE(table.Parse(c.text, &error)) << c.text;
    // rfind with position 0 can only match at the start, so the expected text is a prefix and the
    // rest of the message may change freely.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
  }
}

TEST(IncludeGraph, OwnedNamesBeatOwnedFolders) {
  // "items" lists a file, so it owns that and not a folder "items/", while "platform" and "api"
  // list nothing and get the folder of their own name. "query_item_array" has a different stem
  // from "query_item" and so falls to "api/".
  const LayerTable table =
      TableOf("platform :\nitems api/query_item : platform\napi : items\npub nimbix/ :\n");
  const struct {
    const char* name;
    const char* layer;
  } kCases[] = {
      {"api/query_item.h", "items"},     {"api/query_item.cc", "items"},
      {"api/query_item_array.h", "api"}, {"api/export_guard.h", "api"},
      {"platform/file.h", "platform"},   {"platform_extra/file.h", ""},
      {"nimbix/nimbix.h", "pub"},        {"query/cloud_query.h", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(table.LayerOf(c.name), c.layer) << c.name;
}

// The library's own table keeps the layering: each row is one edge it must allow or forbid.
TEST(IncludeGraph, LibraryTableAllowsOnlyDownwardEdges) {
  // MayUse also answers false for a name the table lacks, so a forbidden row alone does not prove
  // that its layers exist. Each layer named here therefore appears in an allowed row as well. In
  // this table platform builds on util, the reverse of the small tables in the other tests.
  const LayerTable table = LibraryTable();
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } kEdges[] = {
      {"platform", "util", true},   {"platform", "settings", false}, {"util", "platform", false},
      {"util", "proto", false},     {"util", "vproto", false},       {"proto", "platform", true},
      {"proto", "util", true},      {"proto", "query", false},       {"vproto", "util", true},
      {"vproto", "settings", true}, {"vproto", "proto", false},      {"vproto", "query", false},
      {"vproto", "api", false},     {"vproto", "items", false},      {"mfsha1", "util", true},
      {"mfsha1", "query", false},   {"mfsha1", "upload", false},     {"mfsha1", "api", false},
      {"mfsha1", "items", false},   {"config", "proto", true},       {"config", "query", false},
      {"config", "api", false},     {"items", "proto", true},        {"items", "query", false},
      {"items", "api", false},      {"query", "items", true},        {"query", "vproto", true},
      {"query", "mfsha1", true},    {"query", "config", true},       {"query", "upload", false},
      {"query", "api", false},      {"query", "public", false},      {"upload", "query", true},
      {"upload", "items", true},    {"upload", "api", false},        {"upload", "public", false},
      {"api", "upload", true},      {"api", "items", true},          {"api", "public", true},
  };
  for (const auto& e : kEdges) {
    EXPECT_EQ(table.MayUse(e.from, e.to), e.allowed) << e.from << " -> " << e.to;
  }
}

TEST(IncludeGraph, ScannerNamesEachWrongWayInclude) {
  TempDir root;
  const LayerTable table = TableOf(
      "platform :\nutil : platform\nitems api/query_item : util\nquery : items\napi : query\n");
  root.Write("src/util/a.cc",
             "#include \"util/a.h\"\n#include \"platform/p.h\"\n#include <vector>\n"
             "// #include \"query/q.h\"\n  #  include \"query/q.h\"\n");
  // This header sits in the api folder but belongs to items, so including "api/guard.h" goes
  // upwards, while query may include the header itself.
  root.Write("src/api/query_item.h", "#include \"util/a.h\"\n#include \"api/guard.h\"\n");
  root.Write("src/query/q.cc", "#include \"api/query_item.h\"\n#include \"api/guard.h\"\n");
  root.Write("src/platform/p.cc", "#include \"p.h\"\n#include \"util/a.h\"\n");
  // Must exist on disk: the bare "p.h" in p.cc resolves to "platform/p.h" only if that file is
  // found, and would otherwise be reported as owned by no layer.
  root.Write("src/platform/p.h", "\n");
  root.Write("src/api/guard.cc", "#include \"query/q.h\"\n#include \"gone/x.h\"\n");
  root.Write("src/extra/e.cc", "#include \"util/a.h\"\n");
  // Holds an include that util may not make, yet is missing from the expected list: text files are
  // not scanned.
  root.Write("src/util/notes.txt", "#include \"query/q.h\"\n");
  std::vector<std::string> found = FindLayerViolations(table, root.path());
  // Directory order is unspecified, so the result is sorted to match the expected list, which is
  // written in sorted order.
  std::sort(found.begin(), found.end());
  // Paths as the scanner reports them, with the platform's separators.
  const auto src = [&](const char* relative) {
    // Only the file path takes the platform's separators; the quoted include name keeps the
    // slashes it was written with.
    return std::filesystem::path(root.path() + "/src/" + relative).make_preferred().string();
  };
  const std::vector<std::string> expected = {
      src("api/guard.cc") + ":2: no layer owns \"gone/x.h\"",
      src("api/query_item.h") + ":2: items may not include api (\"api/guard.h\")",
      src("extra/e.cc") + ":1: no layer owns this file",
      src("platform/p.cc") + ":2: platform may not include util (\"util/a.h\")",
      src("query/q.cc") + ":2: query may not include api (\"api/guard.h\")",
      src("util/a.cc") + ":5: util may not include query (\"query/q.h\")",
  };
  // Comparing whole lists also proves that the allowed includes above produce no message.
  EXPECT_EQ(found, expected);
}

TEST(IncludeGraph, LibraryIncludesFollowTheLayers) {
  // An empty scan would yield no violations and let the test pass without checking anything, for
  // example after a wrong source path.
  ASSERT_FALSE(ReadIncludes(std::string(NIMBIX_SOURCE_DIR) + "/src").empty());
  std::vector<std::string> found = FindLayerViolations(LibraryTable(), NIMBIX_SOURCE_DIR);
  // Adds one failure per violation, so a single run lists them all.
  for (const std::string& where : found) ADD_FAILURE() << where;
}

}  // namespace
}  // namespace nimbix::test
