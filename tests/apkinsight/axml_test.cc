// The compiled XML decoder and printer on documents built here chunk by chunk: each value type,
// both string pool forms, namespaces, and damaged documents that must fail with a message.
#include "axml.h"

#include <gtest/gtest.h>

#include "axml_builder.h"
#include "support/apk_builder.h"
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include "support/resident_peak.h"
#include "support/temp_dir.h"
#include "tool_run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace nimbix::apkinsight {
namespace {

constexpr uint32_t N = kNoString;

// Strings: 0 android prefix, 1 android uri, 2 manifest, 3 "" (versionCode by id), 4 "" (an
// unknown id), 5 package, 6 com.example, 7 a<b&"c", 8 item, 9 "custom", 10 long text.
std::vector<std::string> TestStrings() {
  return {"android",
          "http://schemas.android.com/apk/res/android",
          "manifest",
          "",
          "",
          "package",
          "com.example",
          "a<b&\"c'",
          "item",
          "custom",
          std::string(300, 'x')};
}

Bytes TestDocument(bool utf8) {
  Bytes map;
  Put32(&map, 0);
  Put32(&map, 0);
  Put32(&map, 0);
  Put32(&map, 0x0101021b);
  Put32(&map, 0x01019999);
  return Document({
      Pool(TestStrings(), utf8),
      Chunk(0x0180, 8, {}, map),
      Node(0x0100, Pair(0, 1)),
      Start(N, 2,
            {{1, 3, N, kTypeIntDec, 42},
             {1, 4, N, kTypeIntHex, 0x1f},
             {N, 5, 6, kTypeString, 6},
             {N, 9, 7, kTypeString, 7}}),
      Start(N, 8,
            {{1, 9, N, kTypeIntBoolean, 0xffffffff},
             {N, 9, N, kTypeReference, 0x7f010002},
             {N, 9, N, kTypeAttribute, 0x01010099},
             {N, 9, N, kTypeDimension, (16u << 8) | 1},
             {N, 9, N, kTypeFraction, (0x400000u << 8) | 0x30 | 1},
             {N, 9, N, kTypeColorArgb8, 0x80ff0000},
             {N, 9, N, kTypeColorRgb8, 0xff00ff00},
             {N, 9, N, kTypeNull, 0},
             {N, 9, N, kTypeReference, 0},
             {N, 9, N, kTypeIntDec, 0xffffffff},
             {N, 9, N, kTypeString, 10}}),
      Node(0x0104,
           [] {
             Bytes ext;
             Put32(&ext, 7);
             Put32(&ext, 0x03000008);
             Put32(&ext, 7);
             return ext;
           }()),
      Node(0x0103, Pair(N, 8)),
      Node(0x0103, Pair(N, 2)),
      Node(0x0101, Pair(0, 1)),
  });
}

std::string Decode(const Bytes& bytes, std::string* error) {
  AxmlDocument document;
  if (!DecodeAxml(bytes.data(), bytes.size(), &document, error)) return "";
  std::ostringstream out;
  if (!PrintAxml(document, out, error)) return "";
  return out.str();
}

TEST(AxmlDecode, PrintsEveryValueTypeFromBothPoolForms) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"\n"
      "    android:versionCode=\"42\"\n"
      "    android:0x01019999=\"0x1f\"\n"
      "    package=\"com.example\"\n"
      "    custom=\"a&lt;b&amp;&quot;c&apos;\">\n"
      "  <item\n"
      "      android:custom=\"true\"\n"
      "      custom=\"@0x7f010002\"\n"
      "      custom=\"?0x01010099\"\n"
      "      custom=\"16dip\"\n"
      "      custom=\"50%p\"\n"
      "      custom=\"#80ff0000\"\n"
      "      custom=\"#00ff00\"\n"
      "      custom=\"\"\n"
      "      custom=\"@null\"\n"
      "      custom=\"-1\"\n"
      "      custom=\"" +
      std::string(300, 'x') +
      "\">\n"
      "    a&lt;b&amp;&quot;c&apos;\n"
      "  </item>\n"
      "</manifest>\n";
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8 pool" : "UTF-16 pool");
    std::string error;
    EXPECT_EQ(Decode(TestDocument(utf8), &error), expected);
    EXPECT_EQ(error, "");
  }
}

TEST(AxmlDecode, DecodesUtf16SurrogatesAndLongLengths) {
  // A UTF-16 pool with a pair (U+1F600), a lone surrogate, and a 0x8000-unit string that needs the
  // two-unit length.
  Bytes data;
  Put16(&data, 3);
  Put16(&data, 0x0041);
  Put16(&data, 0xd83d);
  Put16(&data, 0xde00);
  Put16(&data, 0);
  const size_t second = data.size();
  Put16(&data, 1);
  Put16(&data, 0xdc00);
  Put16(&data, 0);
  const size_t third = data.size();
  Put16(&data, 0x8000);
  Put16(&data, 0x8000);
  for (int i = 0; i < 0x8000; ++i) Put16(&data, 'y');
  Put16(&data, 0);
  Bytes header;
  Put32(&header, 3);
  Put32(&header, 0);
  Put32(&header, 0);
  Put32(&header, 28 + 12);
  Put32(&header, 0);
  Bytes body = Pair(0, static_cast<uint32_t>(second));
  Put32(&body, static_cast<uint32_t>(third));
  body.insert(body.end(), data.begin(), data.end());
  const Bytes bytes = Document({Chunk(0x0001, 28, header, body)});
  AxmlDocument document;
  std::string error;
  ASSERT_TRUE(DecodeAxml(bytes.data(), bytes.size(), &document, &error)) << error;
  ASSERT_EQ(document.strings.size(), 3u);
  EXPECT_EQ(document.strings[0], "A\xf0\x9f\x98\x80");
  EXPECT_EQ(document.strings[1], "\xef\xbf\xbd");
  EXPECT_EQ(document.strings[2], std::string(0x8000, 'y'));
}

TEST(AxmlDecode, FrameworkNamesTable) {
  EXPECT_STREQ(AndroidAttributeName(0x0101021c), "versionName");
  EXPECT_STREQ(AndroidAttributeName(0x0101020c), "minSdkVersion");
  EXPECT_STREQ(AndroidAttributeName(0x01010270), "targetSdkVersion");
  EXPECT_STREQ(AndroidAttributeName(0x01010003), "name");
  EXPECT_EQ(AndroidAttributeName(0x7f010000), nullptr);
}

// Each damage to the valid document, with a word the message must contain.
TEST(AxmlDecode, DamagedDocumentsFailWithAMessage) {
  const Bytes good = TestDocument(true);
  const size_t pool = 8;  // the pool chunk's offset
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  std::vector<Case> cases;
  auto with = [&](size_t at, uint32_t value) {
    Bytes b = good;
    Set32(&b, at, value);
    return b;
  };
  cases.push_back({"empty", {}, "truncated"});
  cases.push_back({"header only half", Bytes(good.begin(), good.begin() + 5), "truncated"});
  cases.push_back({"truncated file", Bytes(good.begin(), good.end() - 3), "past the end"});
  cases.push_back({"not xml", with(0, 0x00080002), "not compiled XML"});
  cases.push_back(
      {"file size past end", with(4, static_cast<uint32_t>(good.size() + 4)), "past the end"});
  cases.push_back({"file size below header", with(4, 4), "inconsistent"});
  cases.push_back({"pool size past end", with(pool + 4, 0x7ffffff0), "past the end"});
  cases.push_back({"pool chunk of size zero", with(pool + 4, 0), "inconsistent"});
  cases.push_back({"huge string count", with(pool + 8, 0x40000000), "strings, more than"});
  cases.push_back({"strings start outside", with(pool + 20, 0x00ffffff), "outside the pool"});
  cases.push_back({"string offset outside", with(pool + 28, 0x00ffffff), "past the pool's end"});
  {
    // The first string's length claims more bytes than the pool has.
    Bytes b = good;
    const size_t strings_start = pool + b[pool + 20];
    b[strings_start] = 0xff;
    b[strings_start + 1] = 0xff;
    b[strings_start + 2] = 0xff;
    b[strings_start + 3] = 0xff;
    cases.push_back({"string length past end", b, "past the pool's end"});
  }
  {
    // Every offset names the long string: more text than the pool could hold.
    std::vector<std::string> strings(200, std::string(300, 'z'));
    Bytes p = Pool(strings, true);
    for (size_t i = 0; i < 200; ++i) Set32(&p, 28 + 4 * i, 0);
    p.resize(28 + 800 + 305);
    Set32(&p, 4, static_cast<uint32_t>(p.size()));
    cases.push_back({"overlapping strings", Document({p}), "overlap"});
  }
  {
    // A node before the pool, and an element naming a string past the pool.
    cases.push_back({"string index out of range", Document({Pool({"a"}, true), Start(N, 5, {})}),
                     "names string 5"});
    cases.push_back({"attribute value out of range",
                     Document({Pool({"a"}, true), Start(N, 0, {{N, 0, N, kTypeString, 9}})}),
                     "names string 9"});
    Bytes element = Start(N, 0, {{N, 0, N, kTypeIntDec, 1}});
    Bytes huge = element;
    huge[16 + 12] = 0xff;  // attribute count
    huge[16 + 13] = 0xff;
    cases.push_back({"huge attribute count", Document({Pool({"a"}, true), huge}), "do not fit"});
    Bytes stride = element;
    stride[16 + 10] = 4;  // attribute size below 20
    cases.push_back(
        {"attribute stride too small", Document({Pool({"a"}, true), stride}), "do not fit"});
    Bytes shortnode = Node(0x0102, Pair(N, 0));
    cases.push_back({"element too short", Document({Pool({"a"}, true), shortnode}), "too short"});
    Bytes nested = Document({Pool({"a"}, true), element});
    // A chunk whose size reaches past its container (the file chunk).
    Set32(&nested, nested.size() - element.size() + 4, static_cast<uint32_t>(element.size() + 8));
    cases.push_back({"element past the file", nested, "past the end"});
    cases.push_back(
        {"second pool", Document({Pool({"a"}, true), Pool({"b"}, true)}), "second string pool"});
    cases.push_back({"unmatched end",
                     Document({Pool({"a", "b"}, true), Start(N, 0, {}), Node(0x0103, Pair(N, 1))}),
                     "does not match"});
    cases.push_back({"never ended", Document({Pool({"a"}, true), Start(N, 0, {})}), "never ended"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(Decode(c.bytes, &error), "");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// One 60,000-character string (a UTF-16 pool, whose lengths reach that far) named by 2,000
// attributes: a document of about 160 KB whose text would be 120 MB. The printer stops at its
// bound with a message instead.
TEST(AxmlDecode, TextThatWouldGrowPastTheBoundFails) {
  const std::vector<std::string> strings = {"manifest", "a", std::string(60000, 'x')};
  std::vector<Attr> attributes(2000, Attr{N, 1, 2, kTypeString, 2});
  const Bytes document =
      Document({Pool(strings, false), Start(N, 0, attributes), Node(0x0103, Pair(N, 0))});
  AxmlDocument decoded;
  std::string error;
  ASSERT_TRUE(DecodeAxml(document.data(), document.size(), &decoded, &error)) << error;
  std::ostringstream out;
  EXPECT_FALSE(PrintAxml(decoded, out, &error));
  EXPECT_NE(error.find("would pass 64 MiB"), std::string::npos) << error;
  EXPECT_LE(out.str().size(), kMaxPrintedBytes);
}

// What the printer holds stays near its bound however the document repeats one long string:
// within one element (10,000 attributes of a 60,000-character string, 600 MB of text) and
// across namespaces (each kept, and printed with the next element).
TEST(AxmlDecode, ThePrinterHoldsLittleMoreThanItsBound) {
  test::ResidentPeak probe;
  if (!probe.supported()) GTEST_SKIP() << "no resident high-water mark to read here";
  const std::vector<std::string> strings = {"manifest", "a", std::string(60000, 'x')};
  std::vector<Bytes> namespaces;
  for (int i = 0; i < 10000; ++i) namespaces.push_back(Node(0x0100, Pair(1, 2)));
  namespaces.push_back(Start(N, 0, {}));
  namespaces.push_back(Node(0x0103, Pair(N, 0)));
  namespaces.insert(namespaces.begin(), Pool(strings, false));
  const Bytes documents[] = {
      Document({Pool(strings, false),
                Start(N, 0, std::vector<Attr>(10000, Attr{N, 1, 2, kTypeString, 2})),
                Node(0x0103, Pair(N, 0))}),
      Document(namespaces),
  };
  for (const Bytes& document : documents) {
    AxmlDocument decoded;
    std::string error;
    ASSERT_TRUE(DecodeAxml(document.data(), document.size(), &decoded, &error)) << error;
    std::ostringstream out;
    test::ResidentPeak peak;
    EXPECT_FALSE(PrintAxml(decoded, out, &error));
    EXPECT_NE(error.find("would pass 64 MiB"), std::string::npos) << error;
    EXPECT_LT(peak.Growth(), 4 * kMaxPrintedBytes);
  }
}

TEST(AxmlDecode, EveryTruncationFailsCleanly) {
  const Bytes good = TestDocument(false);
  for (size_t size = 0; size < good.size(); ++size) {
    AxmlDocument document;
    std::string error;
    EXPECT_FALSE(DecodeAxml(good.data(), size, &document, &error)) << size;
    EXPECT_NE(error, "") << size;
  }
}

// nimbix manifest --decode on an archive holding the test document, and on the fixtures, whose
// manifests are compiled-XML-like bytes that do not decode: a message and status 1, never a crash.

TEST(ManifestDecodeCli, PrintsTheDecodedManifestAndNamesDamage) {
  test::TempDir dir;
  const Bytes good = TestDocument(true);
  const std::string apk =
      dir.Write("app.apk", test::ZipBuilder()
                               .Add("AndroidManifest.xml", std::string(good.begin(), good.end()))
                               .Add("classes.dex", "dex")
                               .Build());
  std::string error;
  const std::string expected = Decode(good, &error);
  ASSERT_NE(expected, "") << error;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"manifest", "--decode", apk},
        std::vector<std::string>{"manifest", "--decode", "--memory", apk, "-o", "-"}}) {
    ToolRun run = RunNimbix(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  const std::string out = dir.File("manifest.xml");
  ToolRun to_file = RunNimbix({"manifest", "--decode", apk, "-o", out});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(test::ReadFileBytes(out), expected);

  Bytes damaged = good;
  Set32(&damaged, 8 + 8, 0x40000000);  // the pool's string count
  const std::string bad = dir.Write(
      "bad.apk", test::ZipBuilder()
                     .Add("AndroidManifest.xml", std::string(damaged.begin(), damaged.end()))
                     .Build());
  ToolRun run = RunNimbix({"manifest", "--decode", bad});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not valid compiled XML: string pool claims 1073741824 strings"),
            std::string::npos)
      << run.err;

  for (const char* fixture : {"jarsigner_rsa.apk", "apksigner_rsa_v1v2.apk", "unsigned.apk"}) {
    SCOPED_TRACE(fixture);
    ToolRun f =
        RunNimbix({"manifest", "--decode", std::string(NIMBIX_APK_FIXTURES) + "/" + fixture});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("not valid compiled XML"), std::string::npos) << f.err;
  }
  // Without --decode the output file stays required.
  EXPECT_EQ(RunNimbix({"manifest", apk}).status, 2);
}

#if !defined(_WIN32)
// A manifest decoding to 63 MB of text (2,100 attributes naming one 30,000-character string):
// the tool holds that text about once, not once more while writing it. The peak is the largest
// of the test's children (the tool's run is the only large one), without ASan's quarantine.
TEST(ManifestDecodeCli, LongTextIsHeldOnce) {
  test::TempDir dir;
  const std::vector<std::string> strings = {"manifest", "a", std::string(30000, 'x')};
  const Bytes document = Document(
      {Pool(strings, true), Start(N, 0, std::vector<Attr>(2100, Attr{N, 1, 2, kTypeString, 2})),
       Node(0x0103, Pair(N, 0))});
  const std::string apk = dir.Write(
      "app.apk", test::ZipBuilder()
                     .Add("AndroidManifest.xml", std::string(document.begin(), document.end()))
                     .Build());
  const std::string out = dir.File("manifest.xml");
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:quarantine_size_mb=0\" '" +
                              std::string(NIMBIX_CLI_PATH) + "' manifest --decode '" + apk +
                              "' -o '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const uint64_t text = test::ReadFileBytes(out).size();
  ASSERT_GT(text, 60u << 20);
  struct rusage children {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(static_cast<uint64_t>(children.ru_maxrss) * 1024, 2 * text);
}
#endif

}  // namespace
}  // namespace nimbix::apkinsight
