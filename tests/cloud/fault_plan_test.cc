// Faults queued for the next replies: what the control endpoint accepts and how replies use them
// up.
#include "faults/fault_plan.h"

#include <gtest/gtest.h>

namespace nimbix::cloud {
namespace {

// One object sets the members together, so a parser that handles one of them alone but loses it
// next to others would fail here. The values differ between the numeric members (2, 503, 10, 5, 3,
// 7, 0), so one stored in another's place shows.
TEST(FaultPlan, ParsesEveryMemberAndRejectsBadOnes) {
  Fault f;
  std::string error;
  ASSERT_TRUE(ParseFault(nlohmann::json::parse(R"({"endpoint":"token","count":2,"http_status":503,
      "delay_ms":10,"empty_body":true,"garbage_bytes":5,"status_nibble":3,"bad_crc":true,
      "error_code":7,"chunk_index":0,"no_body":true,"missing_field":true,"forget_keys":true})"),
                         &f, &error))
      << error;
  EXPECT_EQ(f.endpoint, "token");
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.http_status, 503);
  EXPECT_EQ(f.delay_ms, 10);
  EXPECT_TRUE(f.empty_body && f.bad_crc && f.no_body && f.missing_field && f.forget_keys);
  EXPECT_EQ(f.garbage_bytes, 5);
  EXPECT_EQ(f.status_nibble, 3);
  // The optional must be checked before the next line dereferences it; ASSERT leaves the test if
  // it is empty.
  ASSERT_TRUE(f.error_code);
  EXPECT_EQ(*f.error_code, 7);
  ASSERT_TRUE(f.chunk_index);
  // Zero is a real chunk index, so a parsed 0 has to stay distinct from a member that was not
  // given.
  EXPECT_EQ(*f.chunk_index, 0u);
  // ToJson reads back as the same fault.
  Fault again;
  ASSERT_TRUE(ParseFault(f.ToJson(), &again, &error)) << error;
  EXPECT_EQ(again.ToJson(), f.ToJson());

  // Each entry breaks one rule: not an object, an unknown member, an unknown endpoint, a number
  // out of range, or a value of the wrong type (text for a number, a number for a boolean, a
  // fraction for an integer). 4294967296 is one more than 32 unsigned bits can hold.
  const char* bad[] = {
      R"([])",
      R"({"colour":1})",
      R"({"endpoint":"elsewhere"})",
      R"({"count":0})",
      R"({"http_status":99})",
      R"({"status_nibble":16})",
      R"({"status_nibble":"3"})",
      R"({"delay_ms":-1})",
      R"({"empty_body":1})",
      R"({"error_code":1.5})",
      R"({"garbage_bytes":99999999})",
      R"({"chunk_index":-1})",
      R"({"chunk_index":4294967296})",
  };
  for (const char* text : bad) {
    Fault x;
    EXPECT_FALSE(ParseFault(nlohmann::json::parse(text), &x, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(FaultPlan, ValuesOutsideTheirMembersRangeAreRefusedNotWrapped) {
  // Each of these once narrowed to a value in range (4294967297 read as an int is 1).
  struct Case {
    const char* text;
    // The name that the error has to quote.
    const char* member;
  };
  // Several values are 2^32 plus something acceptable: 4294967496 would wrap to status 200,
  // 4294967306 to a delay of 10 and 4294967299 to nibble 3. Others, such as 1048577 and 600001,
  // lie just one past the limit, so the range check has to run on the wide value and at the exact
  // bound.
  const Case cases[] = {
      {R"({"garbage_bytes":4294967297})", "garbage_bytes"},
      {R"({"garbage_bytes":18446744073709551615})", "garbage_bytes"},
      {R"({"garbage_bytes":1048577})", "garbage_bytes"},
      {R"({"count":4294967297})", "count"},
      {R"({"count":-4294967295})", "count"},
      {R"({"http_status":4294967496})", "http_status"},
      {R"({"delay_ms":4294967306})", "delay_ms"},
      {R"({"delay_ms":600001})", "delay_ms"},
      {R"({"status_nibble":4294967299})", "status_nibble"},
      {R"({"error_code":2147483648})", "error_code"},
      {R"({"error_code":-2147483649})", "error_code"},
      {R"({"error_code":4294967303})", "error_code"},
      {R"({"chunk_index":18446744073709551615})", "chunk_index"},
  };
  for (const Case& c : cases) {
    Fault f;
    std::string error;
    EXPECT_FALSE(ParseFault(nlohmann::json::parse(c.text), &f, &error)) << c.text;
    // The quotes are part of the search, so the error has to hold the member's whole name and not
    // merely a longer word that contains it.
    EXPECT_NE(error.find(std::string("\"") + c.member + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("outside"), std::string::npos) << error;
  }
  // The ends of each range are taken.
  Fault f;
  std::string error;
  ASSERT_TRUE(ParseFault(nlohmann::json::parse(R"({"garbage_bytes":1048576,"count":2147483647,
      "delay_ms":600000,"error_code":-2147483648,"chunk_index":4294967295,"status_nibble":15,
      "http_status":599})"),
                         &f, &error))
      << error;
  EXPECT_EQ(f.garbage_bytes, 1 << 20);
  EXPECT_EQ(f.count, INT32_MAX);
  EXPECT_EQ(f.delay_ms, 600000);
  EXPECT_EQ(*f.error_code, INT32_MIN);
  EXPECT_EQ(*f.chunk_index, UINT32_MAX);
}

TEST(FaultPlan, FaultsAreUsedUpInOrderByTheEndpointTheyName) {
  FaultPlan plan;
  Fault token;
  token.endpoint = "token";
  token.error_code = 7;
  Fault any;
  // No endpoint is set on this one, and the calls below get it for both "query" and "token".
  any.count = 2;
  any.http_status = 500;
  plan.Add({token, any});

  auto first = plan.Take("query");  // skips the token fault
  ASSERT_TRUE(first);
  EXPECT_EQ(first->http_status, 500);
  // The fault was queued with count 2 and comes back from its first use with 1.
  EXPECT_EQ(first->count, 1);
  auto second = plan.Take("token");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->error_code);
  EXPECT_EQ(*second->error_code, 7);
  // The token fault served one reply and is gone, so this call falls through to the second and
  // last use of the other fault.
  auto third = plan.Take("token");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->http_status, 500);
  EXPECT_FALSE(plan.Take("token"));
  EXPECT_TRUE(plan.Pending().empty());

  plan.Add({token});
  plan.Clear();
  EXPECT_FALSE(plan.Take("token"));
}

}  // namespace
}  // namespace nimbix::cloud
