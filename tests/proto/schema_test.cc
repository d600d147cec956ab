// Schema facts the service relies on that a round trip through the generated code cannot show:
// the defaults and the full type names (package plus nesting path).
#include <gtest/gtest.h>

#include <string>

#include "proto/basetype.pb.h"
#include "proto/cloudquery.pb.h"

namespace mobile::info {
namespace {

// Reads a header nobody has written to. The getter of an unset field returns the default declared
// in the schema, so these checks notice when a default is edited.
TEST(Schema, RequestHeaderDefaults) {
  const RequestHeader h;
  EXPECT_EQ(h.version(), 11);
  EXPECT_EQ(h.language(), "zh_cn");
  EXPECT_EQ(h.product_id(), 0);
  EXPECT_EQ(h.option_2(), 0);
  EXPECT_EQ(h.option_9(), 0);
  EXPECT_EQ(h.machine_id(), "");
  EXPECT_EQ(h.ext_json(), "");
  // A default is only a reading: nothing is present until set.
  EXPECT_FALSE(h.has_version());
  EXPECT_FALSE(h.has_language());
  // Defaults are not transmitted. To put version 11 on the wire a sender must call
  // set_version(11), although the getter already answers 11.
  EXPECT_EQ(h.ByteSizeLong(), 0u);
}

// Samples of the fields without a declared default, taken from three records and several field
// types.
TEST(Schema, OtherFieldsDefaultToZeroFalseOrEmpty) {
  const CloudQueryResponseBody::AppInfo a;
  EXPECT_EQ(a.id(), 0);
  // Reads false while unset, yet an AppInfo lacking this field fails to decode; the getter alone
  // cannot reveal the gap.
  EXPECT_FALSE(a.upload_flag());
  EXPECT_EQ(a.trojan_name(), "");
  EXPECT_EQ(a.aux_int64_13(), 0);
  const TokenResponseBody::AppInfo t;
  EXPECT_FALSE(t.need_upload());
  EXPECT_EQ(t.chunk_index(), 0u);
  const UploadRequestBody::AppMetaInfo m;
  EXPECT_EQ(m.upload_mode(), 0u);
  EXPECT_FALSE(m.has_file_size());
}

// A dot marks a nested type, an underscore a top-level type whose own name contains it. The C++
// side hides the difference, because protoc names the class of a nested type Outer_Inner and adds
// Outer::Inner as an alias. Moving a type in or out of its parent could thus still compile, and
// the full name is what shows it.
TEST(Schema, TypeNamesCarryPackageAndNesting) {
  const struct {
    // Owns its text, since the messages in the table are temporaries that are gone before the loop
    // runs.
    std::string name;
    std::string expected;
  } cases[] = {
      {Request().GetTypeName(), "mobile.info.Request"},
      {Response().GetTypeName(), "mobile.info.Response"},
      {RequestHeader::LastReqInfo().GetTypeName(), "mobile.info.RequestHeader.LastReqInfo"},
      {CloudQueryRequestBody_AppInfo().GetTypeName(), "mobile.info.CloudQueryRequestBody_AppInfo"},
      {CloudQueryRequestBody_AdPlugin().GetTypeName(),
       "mobile.info.CloudQueryRequestBody_AdPlugin"},
      {CloudQueryRequestBody_VeskInfo().GetTypeName(),
       "mobile.info.CloudQueryRequestBody_VeskInfo"},
      {CloudQueryResponseBody_ActionRevise().GetTypeName(),
       "mobile.info.CloudQueryResponseBody_ActionRevise"},
      {CloudQueryResponseBody_AdPlugin().GetTypeName(),
       "mobile.info.CloudQueryResponseBody_AdPlugin"},
      {CloudQueryResponseBody::AppInfo().GetTypeName(),
       "mobile.info.CloudQueryResponseBody.AppInfo"},
      {CloudQueryResponseBody::VeskInfo().GetTypeName(),
       "mobile.info.CloudQueryResponseBody.VeskInfo"},
      {TokenRequestBody::AppInfo().GetTypeName(), "mobile.info.TokenRequestBody.AppInfo"},
      {TokenResponseBody::AppInfo().GetTypeName(), "mobile.info.TokenResponseBody.AppInfo"},
      {UploadRequestBody::AppInfo().GetTypeName(), "mobile.info.UploadRequestBody.AppInfo"},
      {UploadRequestBody::AppMetaInfo().GetTypeName(), "mobile.info.UploadRequestBody.AppMetaInfo"},
      {Section().GetTypeName(), "mobile.info.Section"},
      {StringPair().GetTypeName(), "mobile.info.StringPair"},
      {ApkRecordExtension().GetTypeName(), "mobile.info.ApkRecordExtension"},
      {CloudCommonConfig().GetTypeName(), "mobile.info.CloudCommonConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.expected);
}

}  // namespace
}  // namespace mobile::info
