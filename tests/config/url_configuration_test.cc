// Reading the product's URL configuration through the stand-in companions of a temporary
// product tree, and how it ranks against the host's own stores.
#include <gtest/gtest.h>

#include <string>

#include "config/base_urls.h"
#include "config/object_factory.h"
#include "config/product_tree.h"
#include "config/url_configuration.h"
#include "config/utility_module.h"
#include "nimbix/nimbix.h"
#include "platform/module.h"
#include "platform/text.h"

namespace nimbix {
namespace {

using test::ProductTree;

// EXPECT is used because ASSERT returns without a value and so compiles in void functions only.
std::string Slot(int slot) {
  std::string url;
  EXPECT_TRUE(GetBaseUrl(slot, &url));
  return url;
}

// Slots back to their defaults, so every case starts alike whatever ran before it.
void ResetSlots() {
  for (int slot = 0; slot < kBaseUrlSlotCount; ++slot)
    ASSERT_TRUE(SetBaseUrl(slot, DefaultBaseUrl(slot)));
}

void HostStore(int slot, const std::u16string& url) {
  // The call takes a pointer to writable text, so it gets a copy and the caller's const string
  // stays out of reach.
  std::u16string copy = url;
  ASSERT_EQ(GetOrSetCurrentBaseUrl(copy.data(), 0, slot, 1), 1);
}

std::string Configuration(const std::string& body) {
  // The body goes in as raw markup, unescaped, so it must be well-formed itself. The keys have to
  // sit below URLs and fullsweep; a case further down puts one under another section and expects
  // it to be ignored.
  return "<?xml version=\"1.0\"?>\n<config><URLs><fullsweep>" + body +
         "</fullsweep></URLs></config>\n";
}

// Loads the configuration of a tree with fresh companions, as InitTavrixNetBaseDll does.
void Load(const ProductTree& tree) {
  // Both objects end with this function, so nothing they hold carries over to the next load. No
  // result is looked at here; the tests judge a load by the slots it leaves.
  CObjectFactory factory(tree.Search());
  CUtilityModule utility(tree.Search());
  LoadUrlConfiguration(tree.library_path(), factory, utility);
}

// Slots outlive a single test, so they are also reset afterwards, which keeps test URLs away from
// other suites in the same process.
class UrlConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSlots(); }
  void TearDown() override { ResetSlots(); }
};

TEST_F(UrlConfigurationTest, NonEmptyTrimmedValuesReplaceTheirSlots) {
  ProductTree tree;
  tree.AddAllModules();
  // Three kinds of value in one file: one wrapped in line breaks, tabs and blanks, one with
  // nothing else in it, and one that needs no trimming.
  tree.WriteUrlConfiguration(
      Configuration("<nx_cloud_server>\n\t http://q.test/MobiVirusCheck \r\n</nx_cloud_server>"
                    "<nx_upload_token>   \t\n </nx_upload_token>"
                    "<nx_log_upload>http://u.test/up</nx_log_upload>"));
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), "http://q.test/MobiVirusCheck");
  EXPECT_EQ(Slot(kBaseUrlToken), DefaultBaseUrl(kBaseUrlToken));  // blank-only key ignored
  EXPECT_EQ(Slot(kBaseUrlUpload), "http://u.test/up");
}

TEST_F(UrlConfigurationTest, AMissingKeyLeavesItsSlot) {
  ProductTree tree;
  tree.AddAllModules();
  tree.WriteUrlConfiguration(Configuration("<nx_upload_token>http://t.test/</nx_upload_token>"));
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), DefaultBaseUrl(kBaseUrlQuery));
  EXPECT_EQ(Slot(kBaseUrlToken), "http://t.test/");
  EXPECT_EQ(Slot(kBaseUrlUpload), DefaultBaseUrl(kBaseUrlUpload));
}

TEST_F(UrlConfigurationTest, AUtf16FileIsReadToo) {
  ProductTree tree;
  tree.AddAllModules();
  const std::string xml =
      Configuration("<nx_cloud_server>http://\xE2\x82\xAC.test/</nx_cloud_server>");
  std::u16string wide;
  ASSERT_TRUE(platform::Utf8ToUtf16(xml, &wide));
  // FF FE is the little-endian byte-order mark, so the loop writes the low byte of each unit
  // first: U+20AC becomes AC 20.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  tree.WriteUrlConfiguration(bytes);
  Load(tree);
  std::string expected;
  // The slot holds the ANSI form of the URL, so the expected text goes through the same conversion
  // instead of being written as UTF-8 bytes.
  ASSERT_TRUE(platform::Utf16ToAnsi(u"http://\u20AC.test/", &expected));
  EXPECT_EQ(Slot(kBaseUrlQuery), expected);
}

TEST_F(UrlConfigurationTest, TheLanguageFolderComesFromTheLocalisationModule) {
  ProductTree tree;
  tree.AddAllModules();
  // Redirects the current language from the default folder to lang/en. A configuration exists in
  // both places with a different URL, so the slot tells which one was read.
  tree.WriteProductFile("lingua64.ini", "language_id=1033\nfolder.1033=lang/en\n");
  tree.WriteUrlConfiguration(Configuration("<nx_cloud_server>http://zh/</nx_cloud_server>"));
  tree.WriteProductFile("lang/en/fullsweep/fsurls.dat",
                        Configuration("<nx_cloud_server>http://en/</nx_cloud_server>"));
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), "http://en/");
}

TEST_F(UrlConfigurationTest, AnythingMissingKeepsEverySlot) {
  struct Case {
    const char* name;
    bool lingua, util, conf, file;
    std::string content;
  };
  // Gives all three slots a value unlike their defaults, so a load that applied just part of it
  // would be noticed.
  const std::string good = Configuration(
      "<nx_cloud_server>http://a/</nx_cloud_server><nx_upload_token>http://b/</nx_upload_token>"
      "<nx_log_upload>http://c/</nx_log_upload>");
  const Case cases[] = {
      {"no localisation module", false, true, true, true, good},
      {"no utility module", true, false, true, true, good},
      {"no configuration module", true, true, false, true, good},
      {"no file", true, true, true, false, good},
      {"empty file", true, true, true, true, ""},
      {"not XML", true, true, true, true, "nx_cloud_server=http://a/"},
      {"no fullsweep section", true, true, true, true,
       "<URLs><other><nx_cloud_server>http://a/</nx_cloud_server></other></URLs>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductTree tree;
    // Present in all cases, so a result can be put down to the part the case names. The content
    // cases have all modules and a file, and differ in the text alone.
    tree.AddModule("Tavrixbase64", tree.library_folder());
    if (c.lingua) tree.AddModule("lingua64", tree.product_folder());
    if (c.util) tree.AddModule("TavrixUtil64", tree.library_folder());
    if (c.conf) tree.AddModule("Tavrixconf64", tree.library_folder());
    if (c.file) tree.WriteUrlConfiguration(c.content);
    Load(tree);
    for (int slot = 0; slot < kBaseUrlSlotCount; ++slot) {
      EXPECT_EQ(Slot(slot), DefaultBaseUrl(slot)) << "slot " << slot;
    }
  }
}

TEST_F(UrlConfigurationTest, ATextLargerThanTheReadLimitIsNotBelieved) {
  // Padding in an XML comment brings the text the reader returns (two bytes a character) to
  // just below and just above the limit.
  const std::string head = "<!--";
  // Closes the comment opened by head, so the padding between them is ignored by the parser and
  // changes nothing but the length.
  const std::string body =
      "--><URLs><fullsweep><nx_cloud_server>http://big/</nx_cloud_server>"
      "</fullsweep></URLs>";
  struct Case {
    const char* name;
    uint64_t text_bytes;
    bool applied;
  };
  // Two bytes more is the smallest possible excess, since the text grows by whole two-byte
  // characters. The limit itself is still accepted.
  const Case cases[] = {
      {"at the limit", kMaxUrlConfigurationBytes, true},
      {"one character over", kMaxUrlConfigurationBytes + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the URL applied by the first case would still be in the slot when the second
    // expects the default.
    ResetSlots();
    ProductTree tree;
    tree.AddAllModules();
    const size_t characters = static_cast<size_t>(c.text_bytes / 2);
    // The file is plain ASCII, so its characters equal its bytes. Head and body take 4 + 85 = 89
    // of them: a text of 2000 bytes would be 1000 characters, 911 of them blanks.
    tree.WriteUrlConfiguration(head + std::string(characters - head.size() - body.size(), ' ') +
                               body);
    Load(tree);
    EXPECT_EQ(Slot(kBaseUrlQuery), c.applied ? "http://big/" : DefaultBaseUrl(kBaseUrlQuery));
  }
}

TEST_F(UrlConfigurationTest, ALocalisationModuleTheTrustHookRefusesIsNotUsed) {
#if defined(_WIN32)
  GTEST_SKIP() << "a 0666 module stands for one the trust hook refuses, which POSIX modes do not "
                  "make on Windows";
#else
  ProductTree tree;
  tree.AddAllModules();
  // Adds the module again, now with mode 0666, which lets group and others write to it. The other
  // modules and the file stay usable, so an unchanged slot points to this module alone.
  tree.AddModule("lingua64", tree.product_folder(), 0666);
  tree.WriteUrlConfiguration(Configuration("<nx_cloud_server>http://a/</nx_cloud_server>"));
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), DefaultBaseUrl(kBaseUrlQuery));
#endif
}

TEST_F(UrlConfigurationTest, ConfiguredValuesOverwriteEarlierHostStoresAndYieldToLaterOnes) {
  ProductTree tree;
  tree.AddAllModules();
  tree.WriteUrlConfiguration(Configuration(
      "<nx_cloud_server>http://configured/</nx_cloud_server><nx_upload_token> </nx_upload_token>"));
  // Stored before the load on purpose: the query slot has a configured value to lose to, the token
  // slot a blank one that must not displace it.
  HostStore(kBaseUrlQuery, u"http://host-before/");
  HostStore(kBaseUrlToken, u"http://host-token/");
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), "http://configured/");
  EXPECT_EQ(Slot(kBaseUrlToken), "http://host-token/");  // an empty value overwrites nothing
  // The last writer wins, so a host that wants its own URL to hold must store it after the load,
  // and again after any further load.
  HostStore(kBaseUrlQuery, u"http://host-after/");
  EXPECT_EQ(Slot(kBaseUrlQuery), "http://host-after/");
  // Every load applies the file again.
  Load(tree);
  EXPECT_EQ(Slot(kBaseUrlQuery), "http://configured/");
}

TEST_F(UrlConfigurationTest, LocatesTheFileBelowTheCurrentLanguageFolder) {
  ProductTree tree;
  // Finding the file takes the localisation module alone. No configuration file is written here,
  // so success means that a path was formed, not that the file exists.
  tree.AddModule("lingua64", tree.product_folder());
  std::u16string file;
  ASSERT_TRUE(LocateUrlConfigurationFile(tree.library_path(), &file));
  std::string utf8;
  ASSERT_TRUE(platform::Utf16ToUtf8(file, &utf8));
  // With no ini file written, the module answers with its default folder, language/2052.
  EXPECT_EQ(utf8, test::NativePath(tree.product_folder() + "/language/2052/fullsweep/fsurls.dat"));
  // The localisation module is loaded for this one use only.
  EXPECT_FALSE(platform::FindLoadedModule(platform::ModuleFileName("lingua64"), nullptr));

  // An answer that leaves no room for the file name fails.
  // The folder itself (250 units) still fits the localisation module's 260-unit buffer.
  const size_t name = 250 - tree.product_folder().size() - 1;
  // Folder, separator and name together make 250 units. The 21 units of /fullsweep/fsurls.dat
  // would bring the path to 271, beyond 260. The sum needs a product folder of at most 249 units,
  // as the subtraction is unsigned.
  tree.WriteProductFile("lingua64.ini", "folder.2052=" + std::string(name, 'x') + "\n");
  std::u16string untouched = u"kept";
  EXPECT_FALSE(LocateUrlConfigurationFile(tree.library_path(), &untouched));
  // A failed lookup must not leave a partial path in the caller's string.
  EXPECT_EQ(untouched, u"kept");
}

}  // namespace
}  // namespace nimbix
