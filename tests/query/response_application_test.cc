// Response application: matching by id, the level-priority rule, what decodes and what not.
#include "query/response_application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/envelope.h"

namespace nimbix {
namespace {

using mobile::info::CloudQueryResponseBody;
using mobile::info::CloudQueryResponseBody_AppInfo;
using mobile::info::CloudQueryResponseBody_VeskInfo;

// An array of one item whose parts carry the ids a query would have given them.
struct OneItem {
  // The ids are set by hand because no query is built here. EXPECT is used because a fatal ASSERT
  // returns from its function, which a constructor does not allow.
  explicit OneItem(bool apk = true, bool telo = true) {
    CQueryItem item;
    if (apk) item.EnsureApkInfo()->set_id(101);
    if (telo) item.EnsureTeloInfo()->set_id(102);
    EXPECT_TRUE(array.Append(item));
  }
  // Returns the item held by the array, which is the one that ApplyQueryBody updates.
  CQueryItem& item() { return *array.At(0); }
  CQueryItemArray array;
};

// Fills the record with neutral values so that it can be encoded; the decoding test shows that a
// record without its level is refused. Tests then change single fields through the returned
// pointer.
CloudQueryResponseBody_AppInfo* AddApp(CloudQueryResponseBody* body, int32_t id, int32_t level) {
  auto* a = body->add_app_infos();
  a->set_id(id);
  a->set_aux_bytes2("");
  a->set_file_sha1("");
  a->set_level(level);
  a->set_sub_level(0);
  a->set_upload_flag(false);
  return a;
}

CloudQueryResponseBody_VeskInfo* AddVesk(CloudQueryResponseBody* body, int32_t id, int32_t level) {
  auto* v = body->add_vesk_infos();
  v->set_id(id);
  v->set_file_sha1("");
  v->set_level(level);
  v->set_sub_level(0);
  v->set_score(0);
  return v;
}

TEST(ResponseApplicationTest, LevelPriorityBetweenApkAndTeloVerdicts) {
  struct Case {
    int32_t apk_level;  // -100: no APK record
    int32_t telo_level;
    int32_t final_level;
    const char* final_name;
  };
  // The APK verdict stands unless its level is -1 or from 40 to 49, or there is no APK record;
  // then the Telo verdict replaces it. 40 and 49 are the ends of that range, with 39 and 50 just
  // outside. The two levels are not compared: 30 stays against 45, and 42 gives way to 10.
  const Case cases[] = {
      {30, 45, 30, "apk-name"},  {42, 10, 10, "telo-name"}, {40, 5, 5, "telo-name"},
      {49, 5, 5, "telo-name"},   {39, 5, 39, "apk-name"},   {50, 5, 50, "apk-name"},
      {-100, 7, 7, "telo-name"}, {-1, 7, 7, "telo-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.apk_level) + " then " + std::to_string(c.telo_level));
    OneItem one;
    CloudQueryResponseBody body;
    // The item still has its APK part in this case; only the reply lacks a record for it.
    if (c.apk_level != -100) {
      auto* a = AddApp(&body, 101, c.apk_level);
      a->set_trojan_name("apk-name");
      a->set_soft_class("apk-class");
      a->set_desc("apk-desc");
    }
    auto* v = AddVesk(&body, 102, c.telo_level);
    v->set_trojan_name("telo-name");
    v->set_sub_level(3);
    v->set_score(77);
    ApplyQueryBody(body, one.array);
    EXPECT_EQ(one.item().net_level(), c.final_level);
    EXPECT_EQ(one.item().trojan_name(), c.final_name);
    // The Telo record is always kept in full; the description only ever comes from the APK.
    EXPECT_EQ(one.item().telo_result().level(), c.telo_level);
    EXPECT_EQ(one.item().telo_result().score(), 77);
    EXPECT_EQ(one.item().desc(), c.apk_level != -100 ? "apk-desc" : "");
    if (std::string(c.final_name) == "telo-name") {
      // The sub-level moves together with the level: 3 comes from the Telo record, while the APK
      // record has 0.
      EXPECT_EQ(one.item().net_sub_level(), 3);
      // The Telo record has no class, so the APK's stays.
      EXPECT_EQ(one.item().soft_class(), c.apk_level != -100 ? "apk-class" : "");
    }
  }
}

TEST(ResponseApplicationTest, FirstRecordWithTheIdWinsAndOthersAreIgnored) {
  OneItem one;
  CloudQueryResponseBody body;
  // No item has id 999, so this record must be passed over although it comes first. Of the two
  // with id 101 the earlier one counts, which gives level 20 and not 21.
  AddApp(&body, 999, 1)->set_trojan_name("someone else");
  AddApp(&body, 101, 20)->set_trojan_name("first");
  AddApp(&body, 101, 21)->set_trojan_name("second");
  ApplyQueryBody(body, one.array);
  EXPECT_EQ(one.item().net_level(), 20);
  EXPECT_EQ(one.item().trojan_name(), "first");
  EXPECT_EQ(one.item().apk_result().id(), 101);
}

TEST(ResponseApplicationTest, OnlyTwentyByteSha1sAreKept) {
  OneItem one;
  CloudQueryResponseBody body;
  // Sixteen bytes are not a SHA-1, so the item's value stays empty, although the record's level is
  // applied as usual.
  AddApp(&body, 101, 1)->set_file_sha1(std::string(16, 'a'));
  ApplyQueryBody(body, one.array);
  EXPECT_EQ(one.item().file_sha1(), "");

  CloudQueryResponseBody telo_only;
  auto* v = telo_only.add_vesk_infos();  // no level: updates the copy and the SHA-1 only
  v->set_id(102);
  v->set_file_sha1(std::string(20, 'b'));
  ApplyQueryBody(telo_only, one.array);
  EXPECT_EQ(one.item().file_sha1(), std::string(20, 'b'));
  // Still the level from the first body, since a record without a level brings no verdict.
  EXPECT_EQ(one.item().net_level(), 1);
  EXPECT_EQ(one.item().telo_result().file_sha1(), std::string(20, 'b'));
}

TEST(ResponseApplicationTest, ACopyIsReplacedWholeAndUnmatchedItemsKeepTheirResults) {
  OneItem one;
  CloudQueryResponseBody first;
  AddApp(&first, 101, 30)->set_ext_info("extra");
  ApplyQueryBody(first, one.array);
  ASSERT_TRUE(one.item().apk_result().has_ext_info());

  CloudQueryResponseBody second;
  AddApp(&second, 101, 31);
  ApplyQueryBody(second, one.array);
  EXPECT_FALSE(one.item().apk_result().has_ext_info());  // cleared, not merged
  EXPECT_EQ(one.item().ext_info(), "extra");             // the verdict text stays

  CloudQueryResponseBody stale;
  AddApp(&stale, 55, 99);
  // Id 55 belongs to neither part, so both the verdict and the stored copy keep level 31 from the
  // second reply.
  ApplyQueryBody(stale, one.array);
  EXPECT_EQ(one.item().net_level(), 31);
  EXPECT_EQ(one.item().apk_result().level(), 31);
}

// EXPECT is used because ASSERT works only in functions that return void.
std::vector<uint8_t> Encode(const mobile::info::Response& response) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(EncodeMessage(response, &bytes));
  return bytes;
}

TEST(ResponseApplicationTest, DecodingDecidesResultAndErrorCode) {
  mobile::info::Response with_body;
  with_body.mutable_header()->set_error_code(5);
  AddApp(with_body.mutable_cloud_query_body(), 101, 30);
  mobile::info::Response without_body;
  without_body.mutable_header()->set_error_code(7);
  mobile::info::Response missing_field = with_body;
  // Only the level is taken out, so the header still says error code 5. The whole message is
  // refused all the same, and that code never reaches the caller.
  missing_field.mutable_cloud_query_body()->mutable_app_infos(0)->clear_level();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
    int32_t error_after;  // starting from -9
    int32_t level_after;
  };
  // The error code is passed on whenever the message decodes, even without a body: 7 is reported
  // although the result is -1. When decoding fails, the caller's variable keeps its -9, a value
  // that none of the replies contains.
  const std::vector<Case> cases = {
      {"body with error code 5", Encode(with_body), 1, 5, 30},
      {"no body", Encode(without_body), -1, 7, -1},
      {"missing required field", Encode(missing_field), -1, -9, -1},
      {"garbage", {0xFF, 0xFF, 0xFF, 0x01}, -1, -9, -1},
      {"empty", {}, -1, -9, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneItem one;
    int32_t error = -9;
    EXPECT_EQ(ApplyQueryResponse(c.bytes.data(), c.bytes.size(), one.array, &error), c.result);
    EXPECT_EQ(error, c.error_after);
    // An item that has received no verdict has level -1, which shows that the failed replies left
    // it alone.
    EXPECT_EQ(one.item().net_level(), c.level_after);
  }
}

TEST(ResponseApplicationTest, ResultIsTheItemCountHoweverManyMatched) {
  CQueryItemArray array;
  for (int i = 0; i < 3; ++i) {
    CQueryItem item;
    item.EnsureApkInfo()->set_id(500 + i);
    EXPECT_TRUE(array.Append(item));
  }
  mobile::info::Response response;
  response.mutable_header()->set_error_code(0);
  // The items have the ids 500 to 502, so this record matches none of them. The result is still 3
  // and the levels stay at -1, so a caller cannot read the number of verdicts from the result.
  AddApp(response.mutable_cloud_query_body(), 1, 30);
  std::vector<uint8_t> bytes = Encode(response);
  int32_t error = -1;
  EXPECT_EQ(ApplyQueryResponse(bytes.data(), bytes.size(), array, &error), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(array.At(i)->net_level(), -1);

  CQueryItemArray empty;
  // Zero is a success with no items, distinct from the -1 of a reply that could not be used.
  EXPECT_EQ(ApplyQueryResponse(bytes.data(), bytes.size(), empty, &error), 0);
}

}  // namespace
}  // namespace nimbix
