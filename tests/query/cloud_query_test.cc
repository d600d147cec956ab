// The query session's send path against a scripted HTTP client: which packets go out, how
// many, and what a refused key, a cancel or a failed post do.
#include "query/cloud_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/envelope.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

// Answers each post with the next scripted reply (or fails the post when the script says so)
// and records every request.
class ScriptedClient : public IHttpClient {
 public:
  struct Post {
    std::string url;
    std::vector<uint8_t> body;
  };
  // Builds the reply bytes for a request; returning false fails the post.
  using Reply = std::function<bool(const std::vector<uint8_t>& request, std::vector<uint8_t>*)>;

  int32_t Post(const char* url, const char*, const CSimpleBuffer& request_body,
               CSimpleBuffer* response_body, int32_t) override {
    posts.push_back({url, std::vector<uint8_t>(request_body.data(),
                                               request_body.data() + request_body.size())});
    if (replies.empty()) return 0;
    Reply reply = replies.front();
    replies.pop_front();
    if (!reply(posts.back().body, &last_reply_)) return 0;
    response_body->Free();
    response_body->Attach(last_reply_.data(), static_cast<uint32_t>(last_reply_.size()));
    return 1;
  }
  int32_t Cancel() override {
    ++cancels;
    return 0;
  }

  std::vector<struct Post> posts;
  std::deque<Reply> replies;
  int cancels = 0;

 private:
  std::vector<uint8_t> last_reply_;
};

SessionKey TestKey() {
  SessionKey key;
  key.key_id = 4242;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(i * 11);
  key.lifetime_minutes = 60;
  return key;
}

// A version-11 service under TestKey: decodes the request and answers a verdict of level
// 30 for every APK part, with the given error code.
ScriptedClient::Reply Verdicts(int32_t error_code = 0, bool with_body = true) {
  return [=](const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
    V11 codec;
    CSimpleBuffer in;
    in.Attach(const_cast<uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    std::vector<uint8_t> plain;
    int new_key = 0;
    if (codec.Unpack(in, &plain, TestKey(), &new_key) == 0) return false;
    mobile::info::Request decoded;
    if (!DecodeMessage(&decoded, plain.data(), static_cast<int32_t>(plain.size() - 1))) {
      return false;
    }
    mobile::info::Response response;
    response.mutable_header()->set_error_code(error_code);
    if (with_body) {
      auto* body = response.mutable_cloud_query_body();
      for (const auto& part : decoded.cloud_query_body().app_infos()) {
        auto* a = body->add_app_infos();
        a->set_id(part.id());
        a->set_aux_bytes2("");
        a->set_file_sha1("");
        a->set_level(30);
        a->set_sub_level(1);
        a->set_upload_flag(false);
        a->set_trojan_name("Trojan.Scripted");
      }
    }
    std::vector<uint8_t> bytes;
    if (!EncodeMessage(response, &bytes)) return false;
    CSimpleBuffer packet;
    if (codec.Pack(bytes.data(), static_cast<uint32_t>(bytes.size()), TestKey(), &packet) == 0) {
      return false;
    }
    reply->assign(packet.data(), packet.data() + packet.size());
    return true;
  };
}

// A bare version-11 reply header whose flags byte carries the given status.
ScriptedClient::Reply StatusReply(uint8_t flags) {
  return [=](const std::vector<uint8_t>&, std::vector<uint8_t>* reply) {
    *reply = {12, 11, flags, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    return true;
  };
}

ScriptedClient::Reply FailedPost() {
  return [](const std::vector<uint8_t>&, std::vector<uint8_t>*) { return false; };
}

int PacketVersion(const std::vector<uint8_t>& packet) {
  return packet.size() > 1 ? packet[1] : -1;
}

class CloudQueryTest : public ::testing::Test {
 protected:
  CloudQueryTest()
      : store_([this] {
          // Another session confirms a key between two steps of this one.
          if (confirm_at_ > 0 && --confirm_at_ == 0) {
            EXPECT_EQ(store_.ConfirmKey(CCloudQuery::kKeySlot, confirm_key_, now_), 1);
          }
          return now_;
        }) {
    auto client = std::make_unique<ScriptedClient>();
    client_ = client.get();
    session_ = std::make_unique<CCloudQuery>(std::move(client), store_);
    EXPECT_TRUE(session_->SetCloudServer("http://service.test/MobiVirusCheck"));
    CQueryItem item;
    item.EnsureApkInfo()->set_file_type("zip");
    EXPECT_TRUE(array_.Append(item));
  }

  void Confirm() { ASSERT_EQ(store_.ConfirmKey(CCloudQuery::kKeySlot, TestKey(), now_), 1); }
  bool SlotFresh() {
    SessionKey key;
    bool fresh = false;
    EXPECT_EQ(store_.GetKey(CCloudQuery::kKeySlot, &key, &fresh), 1);
    return fresh;
  }

  // Confirms key in slot 0 at the n-th reading of the store's clock from now on (GetKey and
  // MarkKeyFresh read it first thing, before they look at the slot).
  void ConfirmAtClockReading(int n, const SessionKey& key) {
    confirm_key_ = key;
    confirm_at_ = n;
  }

  int64_t now_ = 1700000000;
  int confirm_at_ = 0;
  SessionKey confirm_key_;
  KeyStore store_;
  ScriptedClient* client_ = nullptr;
  std::unique_ptr<CCloudQuery> session_;
  CQueryItemArray array_;
};

TEST_F(CloudQueryTest, ConfirmedKeyPostsOneVersion11PacketAndAppliesTheReply) {
  Confirm();
  client_->replies.push_back(Verdicts(5));
  EXPECT_EQ(session_->NetQuery(array_, 1000), 1);
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_EQ(PacketVersion(client_->posts[0].body), 11);
  EXPECT_EQ(client_->posts[0].url, "http://service.test/MobiVirusCheck");
  EXPECT_EQ(session_->query_error(), 5);
  EXPECT_EQ(array_.At(0)->net_level(), 30);
  EXPECT_EQ(array_.At(0)->trojan_name(), "Trojan.Scripted");
}

TEST_F(CloudQueryTest, FreshKeyGoesStraightToOneKeyExchange) {
  client_->replies.push_back(FailedPost());
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_EQ(PacketVersion(client_->posts[0].body), 6);
  EXPECT_EQ(session_->query_error(), 0);
}

TEST_F(CloudQueryTest, RefusedKeyRunsTheKeyExchangeInTheSameQuery) {
  Confirm();
  client_->replies.push_back(StatusReply(0x31));
  client_->replies.push_back(FailedPost());
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  ASSERT_EQ(client_->posts.size(), 2u);
  EXPECT_EQ(PacketVersion(client_->posts[0].body), 11);
  EXPECT_EQ(PacketVersion(client_->posts[1].body), 6);
  // The refused key is gone: the next query exchanges a key again.
  EXPECT_TRUE(SlotFresh());
}

// A key for slot 0 that the scripted service does not answer under.
SessionKey OlderKey() {
  SessionKey key = TestKey();
  key.key_id = 100;
  key.key[0] ^= 0xFF;
  return key;
}

TEST_F(CloudQueryTest, SessionThatLosesTheRaceForAFreshSlotSendsUnderTheConfirmedKey) {
  // The slot is fresh when the query starts; another session confirms a key before this one
  // packs its exchange (second clock reading: the exchange's own GetKey).
  ConfirmAtClockReading(2, TestKey());
  client_->replies.push_back(Verdicts());
  EXPECT_EQ(session_->NetQuery(array_, 1000), 1);
  ASSERT_EQ(client_->posts.size(), 1u);
  EXPECT_EQ(PacketVersion(client_->posts[0].body), 11);
  EXPECT_EQ(array_.At(0)->net_level(), 30);
}

// After status 3 the repeat uses a key confirmed by another session only when that key was
// confirmed after the refusal arrived; a key confirmed while the refused request was on its
// way may have been forgotten with the refused one, so the repeat exchanges its own.
TEST_F(CloudQueryTest, RepeatAfterARefusalTakesOnlyAKeyConfirmedSinceTheRefusal) {
  enum class When { kDuringThePost, kAtTheRenewal, kBeforeTheExchangePacks };
  const struct {
    const char* name;
    When when;
    int second_version;
    int result;
  } kCases[] = {
      {"confirmed while the refusal was on its way", When::kDuringThePost, 6, -1},
      {"confirmed as the refused key is renewed", When::kAtTheRenewal, 11, 1},
      {"confirmed before the repeat's exchange packs", When::kBeforeTheExchangePacks, 11, 1},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(store_.ConfirmKey(CCloudQuery::kKeySlot, OlderKey(), now_), 1);
    client_->posts.clear();
    client_->replies.clear();
    if (c.when == When::kDuringThePost) {
      client_->replies.push_back(
          [this](const std::vector<uint8_t>& request, std::vector<uint8_t>* reply) {
            EXPECT_EQ(store_.ConfirmKey(CCloudQuery::kKeySlot, TestKey(), now_), 1);
            return StatusReply(0x31)(request, reply);
          });
    } else {
      client_->replies.push_back(StatusReply(0x31));
      // Clock readings: the query's GetKey, MarkKeyFresh, the repeat's GetKey.
      ConfirmAtClockReading(c.when == When::kAtTheRenewal ? 2 : 3, TestKey());
    }
    client_->replies.push_back(c.second_version == 11 ? Verdicts() : FailedPost());
    EXPECT_EQ(session_->NetQuery(array_, 1000), c.result) << c.name;
    ASSERT_EQ(client_->posts.size(), 2u) << c.name;
    EXPECT_EQ(PacketVersion(client_->posts[0].body), 11) << c.name;
    EXPECT_EQ(PacketVersion(client_->posts[1].body), c.second_version) << c.name;
    confirm_at_ = 0;
  }
}

TEST_F(CloudQueryTest, RepeatUnderAConfirmedKeyIsNotRepeatedAgain) {
  // The key confirmed after the refusal is refused as well: one repeat, no third post.
  ASSERT_EQ(store_.ConfirmKey(CCloudQuery::kKeySlot, OlderKey(), now_), 1);
  client_->replies.push_back(StatusReply(0x31));
  client_->replies.push_back(StatusReply(0x31));
  ConfirmAtClockReading(2, TestKey());
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  ASSERT_EQ(client_->posts.size(), 2u);
  EXPECT_EQ(PacketVersion(client_->posts[1].body), 11);
}

TEST_F(CloudQueryTest, OtherFailuresOfTheVersion11ExchangeAreNotRetried) {
  const ScriptedClient::Reply failures[] = {StatusReply(0x21), StatusReply(0x01), FailedPost()};
  for (const auto& failure : failures) {
    Confirm();
    client_->posts.clear();
    client_->replies = {failure};
    EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
    EXPECT_EQ(client_->posts.size(), 1u);
    EXPECT_FALSE(SlotFresh());
  }
}

TEST_F(CloudQueryTest, ReplyWithoutBodyFailsButRecordsTheErrorCode) {
  Confirm();
  client_->replies.push_back(Verdicts(9, /*with_body=*/false));
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  EXPECT_EQ(session_->query_error(), 9);
  EXPECT_EQ(array_.At(0)->net_level(), -1);
  // A query that fails before decoding keeps the last code.
  client_->replies.push_back(FailedPost());
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  EXPECT_EQ(session_->query_error(), 9);
}

TEST_F(CloudQueryTest, CancelOnAnIdleSessionFailsOnlyTheNextQuery) {
  Confirm();
  EXPECT_EQ(session_->Cancel(), 1);
  EXPECT_EQ(client_->cancels, 1);
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  EXPECT_TRUE(client_->posts.empty());
  client_->replies.push_back(Verdicts());
  EXPECT_EQ(session_->NetQuery(array_, 1000), 1);
  EXPECT_EQ(client_->posts.size(), 1u);
}

TEST_F(CloudQueryTest, CancelDuringAPostIsSeenRightAfterIt) {
  Confirm();
  // The post itself succeeds (a client that ignores cancels); the checkpoint after the
  // refused key's post stops the query before the exchange.
  client_->replies.push_back([this](const std::vector<uint8_t>& request, std::vector<uint8_t>* r) {
    session_->Cancel();
    return StatusReply(0x31)(request, r);
  });
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  EXPECT_EQ(client_->posts.size(), 1u);
}

TEST_F(CloudQueryTest, ACancelThatAbortsAPostStopsOnlyThatQuery) {
  Confirm();
  // The client gives up on the post because of the cancel, as the curl client does.
  client_->replies.push_back([this](const std::vector<uint8_t>&, std::vector<uint8_t>*) {
    session_->Cancel();
    return false;
  });
  client_->replies.push_back(Verdicts());
  EXPECT_EQ(session_->NetQuery(array_, 1000), -1);
  EXPECT_EQ(session_->NetQuery(array_, 1000), 1);
  EXPECT_EQ(client_->posts.size(), 2u);
}

TEST_F(CloudQueryTest, EmptyArrayStillPostsAndReturnsZero) {
  Confirm();
  CQueryItemArray empty;
  client_->replies.push_back(Verdicts());
  EXPECT_EQ(session_->NetQuery(empty, 1000), 0);
  EXPECT_EQ(client_->posts.size(), 1u);
}

TEST_F(CloudQueryTest, ServerUrlAndHeaderOptions) {
  EXPECT_FALSE(session_->SetCloudServer(""));
  EXPECT_EQ(session_->server_url(), "http://service.test/MobiVirusCheck");
  struct Case {
    int option;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {2, " 42abc", true}, {9, "abc", true}, {13, "tag", true}, {0, "x", false}, {14, "x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(session_->SetRequestHeaderOption(c.option, c.value), c.ok) << c.option;
  }
  EXPECT_EQ(session_->header_settings().option2, 42);
  EXPECT_EQ(session_->header_settings().option9, 0);
  EXPECT_EQ(session_->header_settings().client_tag, "tag");
}

}  // namespace
}  // namespace nimbix
