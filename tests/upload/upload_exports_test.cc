// The SoUpload exports: argument checks, text conversion and what the setters store.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/handles.h"
#include "config/base_urls.h"
#include "nimbix/nimbix.h"
#include "upload/so_uploader.h"
#include "upload/upload_result.h"

namespace nimbix::test {
namespace {

// The public constants a host uses are the values the library acts on.
static_assert(NIMBIX_BASE_URL_QUERY == kBaseUrlQuery && NIMBIX_BASE_URL_TOKEN == kBaseUrlToken &&
                  NIMBIX_BASE_URL_UPLOAD == kBaseUrlUpload,
              "base-URL slots");
// Compared at compile time, so a public id that drifts from its internal one stops the build
// instead of failing a test. Of the APK texts, only ids 1 and 4 are compared here.
static_assert(NIMBIX_UPLOAD_OPTION_TOKEN_SERVER == kOptionTokenServer &&
                  NIMBIX_UPLOAD_OPTION_UPLOAD_TIMEOUT == kOptionUploadTimeout &&
                  NIMBIX_UPLOAD_OPTION_TOKEN_TIMEOUT == kOptionTokenTimeout &&
                  NIMBIX_UPLOAD_OPTION_MODE == kOptionUploadMode &&
                  NIMBIX_UPLOAD_OPTION_PACKAGE_DIR == kOptionPackageFolder &&
                  NIMBIX_UPLOAD_OPTION_MACHINE_ID == kOptionMachineId &&
                  NIMBIX_UPLOAD_OPTION_APK_NUMBER == kOptionApkNumber &&
                  NIMBIX_UPLOAD_OPTION_APK_TEXT_1 == kOptionApkText1 &&
                  NIMBIX_UPLOAD_OPTION_APK_TEXT_4 == kOptionApkText4 &&
                  NIMBIX_UPLOAD_OPTION_DIRECT_URL == kOptionDirectUrl,
              "upload option ids");
static_assert(NIMBIX_UPLOAD_OK == kUploadOk && NIMBIX_UPLOAD_FAILED == kUploadFailed &&
                  NIMBIX_UPLOAD_NO_SOURCE == kUploadNoData &&
                  NIMBIX_UPLOAD_CANCELLED == kUploadCancelled &&
                  NIMBIX_UPLOAD_POST_FAILED == kUploadPostFailed &&
                  NIMBIX_UPLOAD_DIGEST_FAILED == kUploadDigestFailed &&
                  NIMBIX_UPLOAD_CHUNK_ZERO == kUploadChunkZero &&
                  NIMBIX_UPLOAD_BUILD_FAILED == kUploadBuildFailed &&
                  NIMBIX_UPLOAD_PACKAGE_FAILED == kUploadPackageFailed,
              "upload result codes");

// Returns a pointer into s, not a copy, so s must outlive the call that reads it. A temporary, as
// in Text(u"123"), lasts until the end of the full expression: long enough for one export call,
// but not for a pointer kept in a variable.
const NimbixChar16* Text(const std::u16string& s) {
  return reinterpret_cast<const NimbixChar16*>(s.c_str());
}

// Lets a check read the stored fields directly rather than through an export. The handle still
// owns the object, so the pointer must not be deleted or used after SoUploadDestroy.
CSoUploader* Object(NimbixUploadHandle h) {
  return FromHandle(h);
}

// Gives each test its own uploader and starts no service, so the tests here must stay with calls
// that end before any request is made. TearDown destroys handle_; a test destroys only the handles
// it creates itself.
class UploadExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = SoUploadCreate();
    ASSERT_NE(handle_, nullptr);
  }
  // Runs even after SetUp fails. The handle is then null and destroying it returns 0, which adds a
  // second failure to the report.
  void TearDown() override { EXPECT_EQ(SoUploadDestroy(handle_), 1); }
  NimbixUploadHandle handle_ = nullptr;
};

TEST_F(UploadExportsTest, NullHandlesAndNullTextsAreRefused) {
  const std::u16string text = u"x";
  int32_t value = 0;
  EXPECT_EQ(SoUploadDestroy(nullptr), 0);
  EXPECT_EQ(SoUploadSetOption(nullptr, 1, Text(text)), 0);
  EXPECT_EQ(SoUploadCancel(nullptr), 0);
  EXPECT_EQ(SoUploadSetUsingMemoryBuffer(nullptr, 1, "abc", 3), 0);
  EXPECT_EQ(SoUploadDoUpload(nullptr, &value, &value, &value, &value, &value), 0);
  EXPECT_EQ(SoUploadSetPath(nullptr, Text(text)), 0);
  EXPECT_EQ(SoUploadSetUsingMemFileAlias(nullptr, Text(text)), 0);
  EXPECT_EQ(SoUploadSetTokenServer(nullptr, Text(text)), 0);
  EXPECT_EQ(SoUploadSetTokenUploadApkUrl(nullptr, 1, Text(text)), 0);
  EXPECT_EQ(SoUploadGetErrorCode(nullptr, &value), 0);
  // A new object's error code is -1, so a value still at 0 shows that the refused call did not
  // write its output.
  EXPECT_EQ(value, 0);

  // The handle is valid from here on, so the null text alone is what makes these calls return 0.
  EXPECT_EQ(SoUploadSetOption(handle_, 1, nullptr), 0);
  EXPECT_EQ(SoUploadSetPath(handle_, nullptr), 0);
  EXPECT_EQ(SoUploadSetUsingMemFileAlias(handle_, nullptr), 0);
  EXPECT_EQ(SoUploadSetTokenServer(handle_, nullptr), 0);
  EXPECT_EQ(SoUploadSetTokenUploadApkUrl(handle_, 1, nullptr), 0);
  // Nothing was stored by the refused calls.
  EXPECT_EQ(Object(handle_)->header_settings().option1, "");
  // A successful SoUploadSetTokenUploadApkUrl with flag 1 turns this on, so false shows the
  // refusal came before the flag was stored.
  EXPECT_FALSE(Object(handle_)->upload_url_override());
}

TEST_F(UploadExportsTest, ErrorCodeStartsAtMinusOne) {
  int32_t code = 0;
  EXPECT_EQ(SoUploadGetErrorCode(handle_, &code), 1);
  EXPECT_EQ(code, -1);
  // A null output is accepted, unlike a null handle: the call still returns 1.
  EXPECT_EQ(SoUploadGetErrorCode(handle_, nullptr), 1);
}

TEST_F(UploadExportsTest, OptionsLandInTheirFields) {
  struct Case {
    int32_t id;
    std::u16string value;
    std::function<bool(const CSoUploader&)> check;
  };
  // Numeric options keep the leading number: "42abc" gives 42, and "abc" gives 0, which replaces
  // the default timeout of 30000. Grouped options are indexed from their first id: 6 lands in
  // options4to8[2] (6 - 4), and 813 in apk_text(3) (813 - 810).
  const Case cases[] = {
      {1, u"one", [](const CSoUploader& u) { return u.header_settings().option1 == "one"; }},
      {2, u"42abc", [](const CSoUploader& u) { return u.header_settings().option2 == 42; }},
      {6, u"six", [](const CSoUploader& u) { return u.header_settings().options4to8[2] == "six"; }},
      {9, u"-7", [](const CSoUploader& u) { return u.header_settings().option9 == -7; }},
      {10, u"en_US", [](const CSoUploader& u) { return u.header_settings().language == "en_US"; }},
      {11, u"", [](const CSoUploader& u) { return u.header_settings().product_name.empty(); }},
      {12, u"{}", [](const CSoUploader& u) { return u.header_settings().ext_json == "{}"; }},
      {801, u"http://t", [](const CSoUploader& u) { return u.token_server() == "http://t"; }},
      {802, u"abc", [](const CSoUploader& u) { return u.upload_timeout_ms() == 0; }},
      {803, u"700", [](const CSoUploader& u) { return u.token_timeout_ms() == 700; }},
      {804, u"4", [](const CSoUploader& u) { return u.upload_mode() == 4; }},
      {805, u"pk", [](const CSoUploader& u) { return u.package_folder() == "pk"; }},
      {806, u"machine",
       [](const CSoUploader& u) { return u.header_settings().machine_id == "machine"; }},
      {809, u"12", [](const CSoUploader& u) { return u.apk_number() == 12; }},
      {810, u"t1", [](const CSoUploader& u) { return u.apk_text(0) == "t1"; }},
      {813, u"t4", [](const CSoUploader& u) { return u.apk_text(3) == "t4"; }},
      {814, u"http://d", [](const CSoUploader& u) { return u.direct_url() == "http://d"; }},
  };
  // All cases share one handle, and each check runs right after its own call. A later option that
  // overwrote an earlier field would not be noticed here.
  for (const Case& c : cases) {
    EXPECT_EQ(SoUploadSetOption(handle_, c.id, Text(c.value)), 1) << c.id;
    EXPECT_TRUE(c.check(*Object(handle_))) << c.id;
  }
}

TEST_F(UploadExportsTest, UnknownOptionsAreAcceptedAndChangeNothing) {
  // An untouched object supplies the expected header defaults, so they need not be repeated here.
  CSoUploader fresh;
  // Id 3 is among these although the header settings have an option3 field: the setter does not
  // reach it. The text is a number other than the defaults below, so a stray store into a mode or
  // timeout would show.
  for (int32_t id : {3, 13, 807, 808, 999, -1}) {
    EXPECT_EQ(SoUploadSetOption(handle_, id, Text(u"123")), 1) << id;
  }
  const CSoUploader& u = *Object(handle_);
  EXPECT_EQ(u.header_settings().option3, fresh.header_settings().option3);
  EXPECT_EQ(u.header_settings().client_tag, fresh.header_settings().client_tag);
  EXPECT_EQ(u.upload_mode(), 3);
  EXPECT_EQ(u.upload_timeout_ms(), 30000);
  EXPECT_EQ(u.token_timeout_ms(), 5000);
}

TEST_F(UploadExportsTest, SettersStoreConvertedTexts) {
  // 600 characters exceed the alias limit; the first 499 are kept and the call still succeeds.
  const std::u16string alias(600, u'a');
  EXPECT_EQ(SoUploadSetUsingMemFileAlias(handle_, Text(alias)), 1);
  EXPECT_EQ(Object(handle_)->memory_alias(), std::string(499, 'a'));
  EXPECT_EQ(SoUploadSetPath(handle_, Text(u"dir/some file.apk")), 1);
  EXPECT_EQ(Object(handle_)->source_path(), "dir/some file.apk");
  EXPECT_EQ(SoUploadSetTokenServer(handle_, Text(u"")), 1);
  EXPECT_EQ(Object(handle_)->token_server(), "");
  EXPECT_EQ(SoUploadSetTokenUploadApkUrl(handle_, 1, Text(u"http://o")), 1);
  EXPECT_TRUE(Object(handle_)->upload_url_override());
  EXPECT_EQ(Object(handle_)->upload_url(), "http://o");
  // Static because the uploader reads the caller's block during an upload, so the memory has to
  // outlive the setter call. The length of 6 passed below leaves out the terminating zero.
  static const char block[] = "memory";
  EXPECT_EQ(SoUploadSetUsingMemoryBuffer(handle_, 1, block, 6), 1);
  EXPECT_TRUE(Object(handle_)->uses_memory());
  EXPECT_EQ(Object(handle_)->memory_length(), 6u);
  // Flag 0 switches back from memory to the file source, even though a block is passed.
  EXPECT_EQ(SoUploadSetUsingMemoryBuffer(handle_, 0, block, -5), 1);
  EXPECT_FALSE(Object(handle_)->uses_memory());
  EXPECT_EQ(Object(handle_)->memory_length(), 0u);  // a negative length reads as empty
  // A resource id stands for an empty text.
  EXPECT_EQ(SoUploadSetPath(handle_, reinterpret_cast<const NimbixChar16*>(0x1234)), 1);
  // The path set earlier is gone, so the call did store an empty text. 0x1234 fits in 16 bits, the
  // form Windows uses for resource ids, and must not be read as an address.
  EXPECT_EQ(Object(handle_)->source_path(), "");
}

TEST_F(UploadExportsTest, NewObjectsCopyTheCurrentBaseUrls) {
  std::string token, upload;
  ASSERT_TRUE(GetBaseUrl(kBaseUrlToken, &token));
  ASSERT_TRUE(GetBaseUrl(kBaseUrlUpload, &upload));
  EXPECT_EQ(Object(handle_)->token_server(), token);
  // The upload slot fills direct_url, not upload_url.
  EXPECT_EQ(Object(handle_)->direct_url(), upload);
  // Base URLs are shared by the whole process, so the old value is put back at the end for later
  // tests. The checks in between are EXPECTs because a failed ASSERT would return before that.
  ASSERT_TRUE(SetBaseUrl(kBaseUrlToken, "http://changed/token"));
  NimbixUploadHandle later = SoUploadCreate();
  EXPECT_EQ(Object(later)->token_server(), "http://changed/token");
  EXPECT_EQ(Object(handle_)->token_server(), token);
  EXPECT_EQ(SoUploadDestroy(later), 1);
  ASSERT_TRUE(SetBaseUrl(kBaseUrlToken, token));
}

TEST_F(UploadExportsTest, DoUploadWithNullOutputsRuns) {
  // Nothing to upload: the file is missing, so no network is touched.
  EXPECT_EQ(SoUploadSetPath(handle_, Text(u"no-such-folder/nimbix-file")), 1);
  EXPECT_EQ(SoUploadDoUpload(handle_, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // None of the expected values is 1, so each check also proves that its output was written.
  int32_t result = 1, token = 1, wanted = 1, upload = 1, code = 1;
  EXPECT_EQ(SoUploadDoUpload(handle_, &result, &token, &wanted, &upload, &code), 1);
  EXPECT_EQ(result, -2);
  // The token step never ran, yet -1 is also what a token reply with a service error gives. Only
  // the result of -2 tells the two apart.
  EXPECT_EQ(token, -1);
  EXPECT_EQ(wanted, 0);
  EXPECT_EQ(upload, -1);
  EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace nimbix::test
