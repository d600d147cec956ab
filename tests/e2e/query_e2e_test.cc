// Cloud queries end to end: the library, the real network library and a real nimbix-cloud on
// a loopback port, checked through the service's request log and fault injection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace nimbix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated toward zero: 99.9 ms counts as 99. The result is negative when b
// is earlier than a.
long MsBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// One service process and one loaded network library serve the whole suite, while each test gets
// its own session, no pending faults and no client key. The request log is never cleared between
// tests, so each test looks only at the lines after log_start_.
class QueryE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(LoadNetworkLibrary());
    cloud_ = new test::CloudFixture();
    ASSERT_TRUE(cloud_->Start()) << cloud_->error();
    signed_ = FixtureApk("apksigner_rsa_v1.apk");
    other_ = FixtureApk("jarsigner_ec.apk");
    ASSERT_TRUE(AddSampleVerdicts(cloud_));
    ASSERT_TRUE(cloud_->AddVerdict("file_sha1", kTelo45,
                                   {"engine-level=45", "engine-score=9", "trojan-name=Telo.45"}));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(cloud_->running());
    ASSERT_TRUE(cloud_->ClearFaults());
    // The client key outlives a session, so a new session alone is not enough: without this call
    // the first packet of a test would depend on which test ran before it.
    ForgetClientKey();
    session_ = NewSession(cloud_->QueryUrl());
    // Taken last, so that lines from earlier tests stay outside the range NewLog returns.
    log_start_ = cloud_->ReadLog().size();
  }

  // Log lines written since the test started.
  std::vector<nlohmann::json> NewLog(size_t at_least = 0) {
    // Waits for the expected number of lines because a query can return before its line is in the
    // log. The minimum is not a maximum: surplus lines are returned too, which is why callers
    // still compare the exact size.
    std::vector<nlohmann::json> all = cloud_->WaitForLog(log_start_ + at_least, 3000);
    return std::vector<nlohmann::json>(all.begin() + static_cast<long>(log_start_), all.end());
  }

  // A query that needs a confirmed key first.
  void ExchangeKey() {
    // SetUp has dropped the key, so this query carries the exchange. The following queries of the
    // test then start with a confirmed key and cost one post each, unless the service refuses it.
    Item item = TeloItem("/warm-up", 1);
    Array array = ArrayOf({&item});
    ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
    // Moves the start past the warm-up post, so that index 0 of NewLog is the first post the test
    // itself makes.
    log_start_ = cloud_->ReadLog().size();
  }

  // The suite registers a verdict for this SHA-1 with level 45 and score 9; an item that carries
  // the digest in its Telo part is matched by it.
  static constexpr char kTelo45[] = "4545454545454545454545454545454545454545";
  static constexpr const char* kTelo10 = kSampleTelo10;
  static test::CloudFixture* cloud_;
  static std::string signed_, other_;
  Session session_;
  size_t log_start_ = 0;
};

test::CloudFixture* QueryE2eTest::cloud_ = nullptr;
std::string QueryE2eTest::signed_;
std::string QueryE2eTest::other_;

// Version 6 is the packet that exchanges a key, version 11 the one sent under a confirmed key. The
// exchange also carries the query itself, so two queries make two posts, not three.
TEST_F(QueryE2eTest, FirstQueryExchangesAKeyAndTheNextUsesIt) {
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);

  auto log = NewLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(PacketVersion(log[0]), 6);
  EXPECT_EQ(PacketVersion(log[1]), 11);
  // Ties the two posts together: the second must use the very key id that the service assigned in
  // its reply to the first.
  EXPECT_EQ(log[1]["packet"]["key_id"], log[0]["reply"]["assigned_key_id"]);
  EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.Thirty");
}

TEST_F(QueryE2eTest, VerdictsLandInTheirItemsWithTheLevelPriorityRule) {
  Item unknown = TeloItem("/not/known", 5);
  Item apk30_telo45 = ApkItem(signed_, kTelo45);
  Item apk42_telo10 = ApkItem(other_, kTelo10);
  Array array = ArrayOf({&unknown, &apk30_telo45, &apk42_telo10});
  // The result counts all three items, including the one the service has no verdict for.
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 3);
  EXPECT_EQ(CloudQueryGetQueryError(session_.get()), 0);

  const Verdict none = VerdictAt(array.get(), 0);
  // Level 0 is the answer for an unknown file. An item that no reply has touched reads -1, as the
  // failure tests below rely on.
  EXPECT_EQ(none.level, 0);
  EXPECT_EQ(none.trojan_name, "");

  // Level 30 keeps priority over the Telo level 45; the Telo record is still kept.
  const Verdict keeps = VerdictAt(array.get(), 1);
  EXPECT_EQ(keeps.level, 30);
  EXPECT_EQ(keeps.sub_level, 2);
  EXPECT_EQ(keeps.trojan_name, "Apk.Thirty");
  EXPECT_EQ(keeps.soft_class, "apk-class");
  EXPECT_EQ(keeps.desc, "apk description");
  EXPECT_EQ(keeps.telo_level, 45);
  // The score 9 comes from the Telo record registered in SetUpTestSuite, which shows that the
  // record is stored although its level lost to the APK's.
  EXPECT_EQ(
      CloudQueryGetItemFileInfoTeloInfoScore(CloudQueryGetItemHandleFromItemArray(array.get(), 1)),
      9);

  // Level 42 gives way to the Telo level 10 and its texts; the description stays the APK's.
  const Verdict replaced = VerdictAt(array.get(), 2);
  EXPECT_EQ(replaced.level, 10);
  EXPECT_EQ(replaced.sub_level, 4);
  EXPECT_EQ(replaced.trojan_name, "Telo.Ten");
  EXPECT_EQ(replaced.soft_class, "telo-class");
  EXPECT_EQ(replaced.desc, "forty-two");
}

TEST_F(QueryE2eTest, ServiceErrorCodes) {
  ExchangeKey();
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});

  // An error code with a body is recorded and the items are still updated.
  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","error_code":5})"));
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(CloudQueryGetQueryError(session_.get()), 5);
  EXPECT_EQ(VerdictAt(array.get(), 0).level, 30);

  // Without a body the query fails but the error code is still taken.
  Item fresh = ApkItem(signed_);
  Array untouched = ArrayOf({&fresh});
  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","error_code":7,"no_body":true})"));
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), untouched.get(), 5000), -1);
  EXPECT_EQ(CloudQueryGetQueryError(session_.get()), 7);
  EXPECT_EQ(VerdictAt(untouched.get(), 0).level, -1);
}

TEST_F(QueryE2eTest, RepliesThatCannotBeReadFailAndLeaveItemsAlone) {
  ExchangeKey();
  // This reply does carry error code 3, yet the session must report 0: a code from a reply that
  // fails to decode is not taken over.
  const char* faults[] = {
      R"({"endpoint":"query","missing_field":true,"error_code":3})",
      R"({"endpoint":"query","garbage_bytes":64})",
      R"({"endpoint":"query","bad_crc":true})",
      R"({"endpoint":"query","empty_body":true})",
      R"({"endpoint":"query","status_nibble":2})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    // New items in each round start at level -1 with no name, so a partial update by any one of
    // the faults would show.
    Item item = ApkItem(signed_);
    Array array = ArrayOf({&item});
    ASSERT_TRUE(cloud_->InjectFault(fault));
    EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), -1);
    EXPECT_EQ(VerdictAt(array.get(), 0).level, -1);
    EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "");
    EXPECT_EQ(CloudQueryGetQueryError(session_.get()), 0);  // nothing decoded
  }
  // Each fault cost one post and nothing was retried.
  EXPECT_EQ(NewLog(5).size(), 5u);
}

TEST_F(QueryE2eTest, HttpStatusFrom200To300Succeeds) {
  ExchangeKey();
  struct Case {
    int status;
    int result;
  };
  // Both ends of the range are probed: 299 and 300 are accepted, while 199 and 301, one step
  // outside, fail like 500 does. The reply behind an accepted status is decoded as usual, hence
  // level 30.
  const Case cases[] = {{300, 1}, {299, 1}, {199, -1}, {301, -1}, {500, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Item item = ApkItem(signed_);
    Array array = ArrayOf({&item});
    ASSERT_TRUE(cloud_->InjectFault(
        "{\"endpoint\":\"query\",\"http_status\":" + std::to_string(c.status) + "}"));
    EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 2000), c.result);
    EXPECT_EQ(VerdictAt(array.get(), 0).level, c.result == 1 ? 30 : -1);
  }
}

TEST_F(QueryE2eTest, EmptyArrayPostsAndReturnsZero) {
  Array array = ArrayOf({});
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 0);
  auto log = NewLog(1);
  ASSERT_EQ(log.size(), 1u);
  // The default makes a body without the app_infos field count the same as one with an empty list.
  EXPECT_TRUE(QueryBody(log[0]).value("app_infos", nlohmann::json::array()).empty());
}

TEST_F(QueryE2eTest, CancelOnAnIdleSessionFailsTheNextQueryWithoutAPost) {
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  // A cancel with no query running is remembered and used up by the next query: that one returns
  // -1 without a post, and the one after it works again.
  EXPECT_EQ(CloudQueryCancel(session_.get()), 1);
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), -1);
  // The log must still have its old length, which proves that the cancelled query was stopped
  // before sending and not merely reported as failed.
  EXPECT_EQ(cloud_->ReadLog().size(), log_start_);
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(NewLog(1).size(), 1u);
}

TEST_F(QueryE2eTest, CancelDuringASlowReplyReturnsAtOnce) {
  ExchangeKey();
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","delay_ms":4000})"));
  // Written by the canceller and read by the test only after join, so it needs no atomic or lock.
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The fault is taken when the request arrives; cancel while the reply is being held back.
    for (int i = 0; i < 400 && cloud_->Status().value("pending_faults", 1) != 0; ++i) {
      // With 400 rounds of 5 ms the polling gives up after roughly two seconds, still inside the
      // 4000 ms hold, so a stuck status cannot make the thread wait for ever.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives the client time to be waiting for the reply, so that the cancel has to interrupt a
    // blocked transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_at = Clock::now();
    CloudQueryCancel(session_.get());
  });
  const int result = CloudQueryNetQuery(session_.get(), array.get(), 10000);
  const auto returned_at = Clock::now();
  canceller.join();
  EXPECT_EQ(result, -1);
  // Measured from the cancel, not from the start of the query. The reply is held for 4000 ms and
  // the limit is 10000 ms, so neither can explain a return within 100 ms.
  EXPECT_LT(MsBetween(cancelled_at, returned_at), 100);
  EXPECT_EQ(VerdictAt(array.get(), 0).level, -1);
  // The cancel stopped that query only.
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).level, 30);
}

TEST_F(QueryE2eTest, RefusedKeyIsReplacedByAnExchangeInTheSameQuery) {
  ExchangeKey();
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  // Status 3 is how the service refuses a key. The fault hits one post only, so the exchange that
  // follows it in the same query is answered normally.
  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","status_nibble":3})"));
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).level, 30);
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);

  // Two queries give three posts: the refused version 11, the version 6 that repeats it with an
  // exchange, and the second query under the key just assigned.
  auto log = NewLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(PacketVersion(log[0]), 11);
  EXPECT_EQ(PacketVersion(log[1]), 6);
  EXPECT_EQ(PacketVersion(log[2]), 11);
  EXPECT_EQ(log[2]["packet"]["key_id"], log[1]["reply"]["assigned_key_id"]);
}

TEST_F(QueryE2eTest, ForgottenKeysAreRenewedTheSameWay) {
  ExchangeKey();
  // At least one key must have been dropped, otherwise the query below would succeed without any
  // renewal and the test would prove nothing.
  ASSERT_GE(cloud_->ForgetKeys(), 1);
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  auto log = NewLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["reply"].value("status", 0), 3);
  EXPECT_EQ(PacketVersion(log[1]), 6);
}

TEST_F(QueryE2eTest, TimeLimitBoundsADelayedReply) {
  ExchangeKey();
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","delay_ms":3000})"));
  const auto start = Clock::now();
  EXPECT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 400), -1);
  const long elapsed = MsBetween(start, Clock::now());
  // The lower bound shows that the query really waited for its 400 ms limit instead of failing at
  // once; the upper one lies well below the 3000 ms delay, so the reply cannot have ended the
  // wait.
  EXPECT_GE(elapsed, 350);
  EXPECT_LT(elapsed, 1500);
}

TEST_F(QueryE2eTest, SecondQuerySendsTheCachedDigestsWithoutReadingTheFile) {
  test::TempDir dir;
  const std::string bytes = test::ReadFileBytes(signed_);
  ASSERT_FALSE(bytes.empty()) << signed_;
  const std::string copy = dir.Write("copy.apk", bytes);

  Item item = ApkItem(copy);
  Array array = ArrayOf({&item});
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  // With the file gone, the second query can only get its digests from what the item kept from the
  // first.
  ASSERT_EQ(std::remove(copy.c_str()), 0);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.Thirty");

  auto log = NewLog(2);
  ASSERT_EQ(log.size(), 2u);
  const auto first = QueryBody(log[0])["app_infos"][0];
  const auto second = QueryBody(log[1])["app_infos"][0];
  EXPECT_EQ(first["mf_sha1"], FixtureMfSha1("apksigner_rsa_v1.apk"));
  EXPECT_EQ(second["mf_sha1"], first["mf_sha1"]);
  EXPECT_EQ(second["cert_fingerprint"], first["cert_fingerprint"]);
  // The digests repeat but the id does not: each query numbers its entries anew, so a cached entry
  // must not be resent unchanged.
  EXPECT_NE(second["id"], first["id"]);
}

TEST_F(QueryE2eTest, AnItemReusedForAnotherFileSendsAndReadsOnlyTheNewFile) {
  const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string kFox = "The quick brown fox jumps over the lazy dog";
  const std::string kFoxSha1 = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
  ASSERT_TRUE(cloud_->AddVerdict("file_sha1", kAbcSha1,
                                 {"level=70", "trojan-name=Old.Malware", "engine-level=70"}));
  ASSERT_TRUE(cloud_->AddVerdict("file_sha1", kFoxSha1,
                                 {"level=20", "trojan-name=New.Twenty", "engine-level=20"}));
  test::TempDir dir;
  const std::string file_a = dir.Write("a.so", "abc");
  const std::string file_b = dir.Write("b.so", kFox);
  // An ELF part and a Telo part, as a host describes one file after another.
  const auto describe = [](NimbixItemHandle item, const std::string& path, uint32_t size) {
    const std::u16string p = U16(path);
    EXPECT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item, p.c_str(), 0, size), 1);
    EXPECT_EQ(CloudQuerySetItemFileInfoApkInfoFileType(item, u"elf"), 1);
    // No SHA-1 is passed, so the Telo part starts without a digest and can only gain one from a
    // reply.
    EXPECT_EQ(CloudQuerySetItemFileInfoTeloInfo(item, p.c_str(), -1, 0, nullptr, 0, 0), 1);
  };
  ExchangeKey();
  Item host_item(CloudQueryCreateQueryItem());
  describe(host_item.get(), file_a, 3);
  Array array = ArrayOf({&host_item});
  // From here on the test changes the item through the handle the array gives out, not through
  // host_item.
  NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array.get(), 0);

  // File A twice: the second query's Telo part carries the SHA-1 the service reported.
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Old.Malware");
  EXPECT_EQ(VerdictAt(array.get(), 0).telo_level, 70);

  // Reused for file B: nothing of A's is read before B's query, nor sent or read after it.
  ASSERT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item, 1, 1), 1);
  describe(item, file_b, static_cast<uint32_t>(kFox.size()));
  const Verdict fresh = VerdictAt(array.get(), 0);
  EXPECT_EQ(fresh.level, -1);
  EXPECT_EQ(fresh.trojan_name, "");
  EXPECT_EQ(fresh.telo_level, 0);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  const Verdict first_b = VerdictAt(array.get(), 0);
  EXPECT_EQ(first_b.level, 20);
  EXPECT_EQ(first_b.trojan_name, "New.Twenty");
  EXPECT_EQ(first_b.telo_level, 0);  // B's Telo part did not know B's SHA-1 yet
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).telo_level, 20);

  auto log = NewLog(4);
  ASSERT_EQ(log.size(), 4u);
  // Entries 0 and 1 are the two queries for file A, 2 and 3 those for file B; each line
  // contributes the first APK entry and the first Telo entry of its body.
  std::vector<nlohmann::json> apk, telo;
  for (const auto& line : log) {
    apk.push_back(QueryBody(line)["app_infos"][0]);
    telo.push_back(QueryBody(line)["vesk_infos"][0]);
  }
  EXPECT_EQ(apk[0]["file_sha1"], kAbcSha1);
  // The APK part of the same query already carries the digest, but the Telo part lacks it until
  // the first reply has come back.
  EXPECT_FALSE(telo[0].contains("file_sha1"));
  EXPECT_EQ(telo[1]["file_sha1"], kAbcSha1);
  EXPECT_EQ(apk[2]["file_sha1"], kFoxSha1);
  EXPECT_EQ(telo[2]["file_path"], file_b);
  // The critical check: a digest left over from A would be sent here next to B's path and bring
  // back A's verdict.
  EXPECT_FALSE(telo[2].contains("file_sha1")) << telo[2];
  EXPECT_EQ(telo[3]["file_sha1"], kFoxSha1);
}

TEST_F(QueryE2eTest, ATeloItemReusedForAnotherFileDoesNotInheritTheOldVerdict) {
  const std::string kOldSha1 = "7070707070707070707070707070707070707070";
  ASSERT_TRUE(
      cloud_->AddVerdict("file_sha1", kOldSha1, {"engine-level=70", "trojan-name=Old.Malware"}));
  ExchangeKey();
  Item host_item = TeloItem("/sdcard/old.bin", 10, kOldSha1);
  Array array = ArrayOf({&host_item});
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  ASSERT_EQ(VerdictAt(array.get(), 0).level, 70);

  // The host knows only the new file's path and size.
  NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array.get(), 0);
  // Only the Telo part is reset, since this item was built with no APK part. The old SHA-1 and its
  // level 70 have to go with it.
  ASSERT_EQ(CloudQuerySetItemFileInfoReallocApkInfoOrTeloInfo(item, 0, 1), 1);
  ASSERT_EQ(
      CloudQuerySetItemFileInfoTeloInfo(item, U16("/sdcard/new.bin").c_str(), 0, 20, nullptr, 0, 0),
      1);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  const Verdict after = VerdictAt(array.get(), 0);
  // If the old SHA-1 were still sent, the service would answer 70 again; if the old verdict merely
  // stayed in place, it would read 70 as well.
  EXPECT_EQ(after.level, 0);  // the service's answer for a file it does not know
  EXPECT_EQ(after.trojan_name, "");

  auto log = NewLog(2);
  ASSERT_EQ(log.size(), 2u);
  const auto telo = QueryBody(log[1])["vesk_infos"][0];
  EXPECT_EQ(telo["file_path"], "/sdcard/new.bin");
  EXPECT_FALSE(telo.contains("file_sha1")) << telo;
}

TEST_F(QueryE2eTest, ANewPathOnAQueriedItemSendsTheNewFilesDigests) {
  ExchangeKey();
  Item host_item = ApkItem(signed_);
  Array array = ArrayOf({&host_item});
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  ASSERT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.Thirty");

  NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array.get(), 0);
  const std::u16string path = U16(other_);
  // No reset call this time: setting the new path has to be enough to discard the digests cached
  // for the first file.
  ASSERT_EQ(CloudQuerySetItemFileInfoFilePathAndSize(item, path.c_str(), 0, 0), 1);
  ASSERT_EQ(CloudQuerySetItemFileInfoApkInfo(item, path.c_str()), 1);
  ASSERT_EQ(CloudQueryNetQuery(session_.get(), array.get(), 5000), 1);
  EXPECT_EQ(VerdictAt(array.get(), 0).trojan_name, "Apk.FortyTwo");

  auto log = NewLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(QueryBody(log[1])["app_infos"][0]["mf_sha1"], FixtureMfSha1("jarsigner_ec.apk"));
}

TEST_F(QueryE2eTest, AQueryPrintsNothing) {
  test::TempDir dir;
  const std::string capture = dir.File("printed.txt");
  const int fd = open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Flushed before the redirection, so that text still buffered from the test runner does not land
  // in the capture file.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  // Redirecting the descriptors rather than the C++ streams also catches what the libraries in
  // this process write directly.
  dup2(fd, 1);
  dup2(fd, 2);
  // A slow reply keeps the transfer idle long enough for a progress meter to show.
  // EXPECT, not ASSERT: the standard streams are restored below.
  EXPECT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","delay_ms":1500})"));
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  const int result = CloudQueryNetQuery(session_.get(), array.get(), 5000);
  // Flushed again before the descriptors are restored; otherwise buffered output of the query
  // would go to the real streams and escape the check.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fd);
  // Checked only now, so that a failure message reaches the real output and not the capture file.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(test::ReadFileBytes(capture), "");
}

TEST_F(QueryE2eTest, UnreachableServiceFails) {
  // The test counts on nothing listening on loopback port 1, so that no reply ever arrives and the
  // session's error code stays 0.
  Session nowhere = NewSession("http://127.0.0.1:1/MobiVirusCheck");
  Item item = ApkItem(signed_);
  Array array = ArrayOf({&item});
  EXPECT_EQ(CloudQueryNetQuery(nowhere.get(), array.get(), 2000), -1);
  EXPECT_EQ(CloudQueryGetQueryError(nowhere.get()), 0);
}

}  // namespace
}  // namespace nimbix::e2e
