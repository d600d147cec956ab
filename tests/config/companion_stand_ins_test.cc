// The stand-in modules' own behaviour, as the library relies on it: the protected-file format,
// XPath selection and text of the XML document, and the localisation settings.
#include <gtest/gtest.h>

#include <string>

#include "config/companion_ref.h"
#include "config/object_factory.h"
#include "config/product_tree.h"
#include "config/utility_module.h"
#include "platform/module.h"
#include "platform/text.h"

namespace nimbix {
namespace {

using test::ProductTree;

// A failed conversion marks the test as failed but does not stop it; the caller goes on with
// whatever was produced.
std::u16string U16(const std::string& utf8) {
  std::u16string out;
  EXPECT_TRUE(platform::Utf8ToUtf16(utf8, &out));
  return out;
}

TEST(ProtectedFileReader, ReadsUtf8AndUtf16LittleEndianTextAsUtf16) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::u16string text;
  };
  // Cases with embedded nulls pass their length, since a plain literal would end at the first
  // null. The mark and the text are separate literals because "a" is a hex digit and would be
  // absorbed into the escape before it. In the first row seven bytes become four UTF-16 units, the
  // last character taking two, so the reported length is 8.
  const Case cases[] = {
      {"plain UTF-8", "a\xC3\xA9\xF0\x9F\x98\x80", true, u"a\u00E9\U0001F600"},
      {"UTF-8 with its mark", "\xEF\xBB\xBFxy", true, u"xy"},
      {"UTF-16LE with its mark",
       std::string("\xFF\xFE"
                   "a\0\xE9\0",
                   6),
       true, u"a\u00E9"},
      {"UTF-16BE", std::string("\xFE\xFF\0a", 4), false, u""},
      {"odd UTF-16LE length",
       std::string("\xFF\xFE"
                   "a\0b",
                   5),
       false, u""},
      {"malformed UTF-8", "a\xC3(", false, u""},
      {"empty file", "", true, u""},
  };
  ProductTree tree;
  tree.AddModule("TavrixUtil64", tree.library_folder());
  CUtilityModule utility(tree.Search());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = U16(tree.WriteProductFile("data.dat", c.bytes));
    CompanionRef<IProtectedFileReader> reader;
    ASSERT_EQ(utility.UtilCreateObject(reader.PutVoid()), kS_OK);
    uint8_t* buffer = nullptr;
    // Starting from 99 makes the zero expected after a failure prove that ReadFile writes the
    // length even when it refuses the file.
    uint64_t length = 99;
    const HRESULT hr = reader->ReadFile(path.c_str(), &buffer, &length, 0, 0, 0, 0, 0);
    EXPECT_EQ(hr >= 0, c.ok);
    if (hr >= 0) {
      // This holds for the empty file too: it succeeds with a length of 0 and a buffer that is not
      // null.
      ASSERT_NE(buffer, nullptr);
      // The length counts bytes, not characters, hence the doubling here and the halving when the
      // text is rebuilt.
      EXPECT_EQ(length, c.text.size() * 2);
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer), length / 2), c.text);
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(length, 0u);
    }
    // The buffer belongs to the reader and goes back through it; after a failed read this passes
    // null.
    reader->FreeBuffer(buffer);
  }
}

TEST(ProtectedFileReader, RefusesMissingFilesAndReservedArguments) {
  ProductTree tree;
  tree.AddModule("TavrixUtil64", tree.library_folder());
  CUtilityModule utility(tree.Search());
  CompanionRef<IProtectedFileReader> reader;
  ASSERT_EQ(utility.UtilCreateObject(reader.PutVoid()), kS_OK);
  uint8_t* buffer = nullptr;
  uint64_t length = 0;
  const std::u16string missing = U16(tree.root() + "/missing.dat");
  EXPECT_EQ(reader->ReadFile(missing.c_str(), &buffer, &length, 0, 0, 0, 0, 0), kE_FILE_NOT_FOUND);
  const std::u16string present = U16(tree.WriteProductFile("x.dat", "x"));
  // The file exists and only the last argument differs from the accepted calls, so the refusal
  // must come from that argument.
  EXPECT_LT(reader->ReadFile(present.c_str(), &buffer, &length, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(buffer, nullptr);
}

class XmlDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.AddModule("Tavrixconf64", tree_.library_folder());
    factory_ = std::make_unique<CObjectFactory>(tree_.Search());
    ASSERT_EQ(factory_->FactoryCreate(kIID_IXmlDocument, document_.PutVoid()), kS_OK);
  }

  bool Load(const std::u16string& xml) {
    CSysString text;
    int32_t parsed = 0;
    // Loading counts as successful only if the call does not fail and the parsed flag is also
    // non-zero; the flag starts at 0, so leaving it untouched reads as failure.
    return text.Assign(xml) && document_->LoadXml(text.get(), &parsed) >= 0 && parsed != 0;
  }

  // Text of the first node the path selects from `from`, or "<none>".
  std::u16string Select(IXmlNode* from, const std::u16string& xpath,
                        CompanionRef<IXmlNode>* keep = nullptr) {
    CSysString path;
    EXPECT_TRUE(path.Assign(xpath));
    CompanionRef<IXmlNode> node;
    if (from->SelectSingleNode(path.get(), node.Put()) != kS_OK || !node) return u"<none>";
    CSysString text;
    EXPECT_EQ(node->GetText(text.Put()), kS_OK);
    std::u16string result(text.view());
    if (keep != nullptr) {
      // The local reference and the caller's each release the node once, so a second reference is
      // taken before the pointer is stored.
      node->AddRef();
      *keep->Put() = node.get();
    }
    return result;
  }

  // Members are destroyed in reverse order: the document first, then the factory that keeps its
  // module loaded, and the temporary tree last.
  ProductTree tree_;
  std::unique_ptr<CObjectFactory> factory_;
  CompanionRef<IXmlNode> document_;
};

TEST_F(XmlDocumentTest, SelectsTheSectionAtAnyDepthAndReadsChildText) {
  ASSERT_TRUE(
      Load(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           u"<root><a><URLs><fullsweep>"
           u"<nx_cloud_server> http://q/ </nx_cloud_server>"
           u"<nx_log_upload>up<b>load</b></nx_log_upload>"
           u"</fullsweep></URLs></a></root>"));
  CompanionRef<IXmlNode> section;
  // Only the node kept in section matters here; the returned text is ignored.
  Select(document_.get(), u"//URLs/fullsweep", &section);
  ASSERT_TRUE(section);
  // The spaces around the address must survive, so trimming is left to whoever reads the value.
  EXPECT_EQ(Select(section.get(), u"nx_cloud_server"), u" http://q/ ");
  EXPECT_EQ(Select(section.get(), u"nx_log_upload"), u"upload");  // descendants' text joined
  EXPECT_EQ(Select(section.get(), u"nx_upload_token"), u"<none>");
  // Selection is relative to the node it starts from.
  EXPECT_EQ(Select(document_.get(), u"nx_cloud_server"), u"<none>");
}

TEST_F(XmlDocumentTest, ReportsTextThatIsNoDocument) {
  EXPECT_FALSE(Load(u""));
  EXPECT_FALSE(Load(u"<a><b></a>"));
  EXPECT_FALSE(Load(u"plain words"));
  // The same document object accepts good text after three refusals, so a failed load does not
  // spoil it.
  EXPECT_TRUE(Load(u"<a/>"));
  CSysString bad_path;
  ASSERT_TRUE(bad_path.Assign(u"//["));
  CompanionRef<IXmlNode> node;
  // A malformed path gives a negative result, unlike a well-formed path that simply matches
  // nothing.
  EXPECT_LT(document_->SelectSingleNode(bad_path.get(), node.Put()), 0);
  EXPECT_FALSE(node);
}

TEST_F(XmlDocumentTest, NodesOutliveTheirDocument) {
  ASSERT_TRUE(Load(u"<URLs><fullsweep>x</fullsweep></URLs>"));
  CompanionRef<IXmlNode> section;
  Select(document_.get(), u"//URLs/fullsweep", &section);
  ASSERT_TRUE(section);
  // The document's content is replaced first and its reference dropped next; the section must keep
  // its text through both.
  ASSERT_TRUE(Load(u"<other/>"));
  document_.Reset();
  CSysString text;
  ASSERT_EQ(section->GetText(text.Put()), kS_OK);
  EXPECT_EQ(text.view(), u"x");
}

// The localisation stand-in, loaded the way the URL configuration loads it.
class LinguaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = tree_.AddModule("lingua64", tree_.product_folder());
    module_ = platform::LoadModule(path);
    ASSERT_NE(module_, nullptr);
    auto create = reinterpret_cast<CompanionCreateLinguaFn>(
        platform::ModuleSymbol(module_, kCreateLinguaSymbol));
    ASSERT_NE(create, nullptr);
    // Unlike the HRESULT calls, this function returns non-zero for success.
    ASSERT_NE(create(&lingua_), 0);
  }
  void TearDown() override {
    // The object is released before its module is unloaded, because Release runs code from that
    // module. The null check matters because TearDown also runs after a SetUp that stopped early.
    if (lingua_ != nullptr) lingua_->Release();
    platform::UnloadModule(module_);
  }

  // The capacity told to the module may be smaller than the real buffer, which lets a test provoke
  // the "does not fit" refusal; it must not exceed 300.
  std::string Folder(int32_t id, uint32_t capacity = 260) {
    char16_t buffer[300] = {};
    if (lingua_->LanguageFolder(id, buffer, capacity) == 0) return "<failed>";
    std::string utf8;
    EXPECT_TRUE(platform::Utf16ToUtf8(buffer, &utf8));
    return utf8;
  }

  ProductTree tree_;
  platform::ModuleHandle module_ = nullptr;
  ILingua* lingua_ = nullptr;
};

TEST_F(LinguaTest, DefaultsWithoutASettingsFile) {
  const std::u16string product = U16(tree_.product_folder());
  ASSERT_EQ(lingua_->Initialize(product.c_str()), 1);
  EXPECT_EQ(lingua_->CurrentLanguageId(), 2052);
  EXPECT_EQ(Folder(2052), test::NativePath(tree_.product_folder() + "/language/2052"));
  EXPECT_EQ(Folder(2052, 10), "<failed>");  // does not fit
}

TEST_F(LinguaTest, SettingsBesideTheModuleChooseLanguageAndFolders) {
  // The spaces around the language line have to be trimmed. A relative folder such as lang/en is
  // joined to the product folder, /abs/seven is used as it stands, and 2052, which has no entry,
  // falls back to language/2052.
  tree_.WriteProductFile("lingua64.ini",
                         "# product language\n language_id = 1033 \n"
                         "folder.1033=lang/en\nfolder.7=/abs/seven\n");
  const std::u16string product = U16(tree_.product_folder());
  ASSERT_EQ(lingua_->Initialize(product.c_str()), 1);
  EXPECT_EQ(lingua_->CurrentLanguageId(), 1033);
  EXPECT_EQ(Folder(1033), test::NativePath(tree_.product_folder() + "/lang/en"));
  EXPECT_EQ(Folder(7), test::NativePath("/abs/seven"));
  EXPECT_EQ(Folder(2052), test::NativePath(tree_.product_folder() + "/language/2052"));
}

TEST_F(LinguaTest, RefusesMalformedSettingsAndMissingFolders) {
  // The object exists but Initialize has not run, so even the default language has no folder yet.
  EXPECT_EQ(Folder(2052), "<failed>");  // not initialised
  const std::u16string missing = U16(tree_.root() + "/missing");
  EXPECT_EQ(lingua_->Initialize(missing.c_str()), 0);
  // A language id that is not a number makes Initialize fail instead of falling back to the
  // default.
  tree_.WriteProductFile("lingua64.ini", "language_id=chinese\n");
  const std::u16string product = U16(tree_.product_folder());
  EXPECT_EQ(lingua_->Initialize(product.c_str()), 0);
}

}  // namespace
}  // namespace nimbix
