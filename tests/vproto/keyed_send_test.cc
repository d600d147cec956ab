// The keyed send against a scripted posting callback: which packet goes out under which key,
// how many, and what a refused key, a race for a fresh slot or a stop do to the slot.
#include "vproto/keyed_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/crc32.h"
#include "vproto/v11.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

constexpr int kSlot = 1;

// What the scripted service answers to one post.
enum class Answer { kVersion11, kExchange, kStatus3, kStatus2, kFailedPost };

// A version-6 reply under fresh_key that assigns the key id with bytes 0xA0.. and carries
// message behind it (uncompressed).
Bytes ExchangeReply(const SessionKey& fresh_key, uint16_t assigned_id, const Bytes& message) {
  Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  data.insert(data.end(), message.begin(), message.end());
  BorrowedBuffer plain(data);
  CSimpleBuffer cipher;
  EXPECT_EQ(EncipherBuffer(fresh_key, plain.get(), &cipher), 1);
  Bytes reply(16, 0);
  reply[0] = 16;
  reply[1] = 6;
  PutBe32(reply.data() + 4, Crc32(data.data(), data.size()));
  reply[11] = 16;
  PutBe16(reply.data() + 12, assigned_id);
  PutBe16(reply.data() + 14, 30);
  Bytes c = test::ToBytes(cipher);
  reply.insert(reply.end(), c.begin(), c.end());
  return reply;
}

class KeyedSendTest : public testing::Test {
 protected:
  KeyedSendTest()
      : store_([this] {
          // Another sender confirms a key between two steps of this one.
          if (confirm_at_ > 0 && --confirm_at_ == 0) {
            EXPECT_EQ(store_.ConfirmKey(kSlot, Other(), now_), 1);
          }
          return now_;
        }) {
    poster_.post = [this](const SessionKey& key, const CSimpleBuffer& packet,
                          CSimpleBuffer* reply) {
      versions_.push_back(packet.size() > 1 ? packet.data()[1] : -1);
      keys_.push_back(key.key_id);
      if (answers_.empty()) return false;
      Answer answer = answers_.front();
      answers_.pop_front();
      switch (answer) {
        case Answer::kVersion11: {
          V11 codec;
          CSimpleBuffer out;
          if (codec.Pack(kMessage.data(), static_cast<uint32_t>(kMessage.size()), key, &out) == 0) {
            return false;
          }
          last_reply_ = test::ToBytes(out);
          break;
        }
        case Answer::kExchange:
          last_reply_ = ExchangeReply(key, kAssignedId, kMessage);
          break;
        case Answer::kStatus3:
          last_reply_ = {12, 11, 0x31, 3, 0, 1, 0, 0, 0, 0, 0, 0};
          break;
        case Answer::kStatus2:
          last_reply_ = {12, 11, 0x21, 3, 0, 1, 0, 0, 0, 0, 0, 0};
          break;
        case Answer::kFailedPost:
          return false;
      }
      reply->Free();
      reply->Attach(last_reply_.data(), static_cast<uint32_t>(last_reply_.size()));
      return true;
    };
  }

  static SessionKey Confirmed() { return test::TestKey(0x1111); }
  static SessionKey Other() { return test::TestKey(0x2222); }

  bool Send(std::vector<uint8_t>* reply) {
    return KeyedSend(store_, kSlot, test::FromText("request"), poster_, reply);
  }
  // Puts the slot in the case's state (a confirmed key, or a fresh one) and queues the
  // service's answers, forgetting what earlier cases posted.
  void Begin(bool confirmed, const std::deque<Answer>& answers) {
    if (confirmed) {
      ASSERT_EQ(store_.ConfirmKey(kSlot, Confirmed(), now_), 1);
    } else {
      ASSERT_EQ(store_.MarkKeyFresh(kSlot), 1);
    }
    answers_ = answers;
    versions_.clear();
    keys_.clear();
  }
  SessionKey SlotKey(bool* fresh) {
    SessionKey key;
    EXPECT_EQ(store_.GetKey(kSlot, &key, fresh), 1);
    return key;
  }

  const Bytes kMessage = test::FromText("reply message");
  static constexpr uint16_t kAssignedId = 0x3333;
  int64_t now_ = 1700000000;
  int confirm_at_ = 0;
  KeyStore store_;
  KeyedPoster poster_;
  std::deque<Answer> answers_;
  std::vector<int> versions_;
  std::vector<uint16_t> keys_;
  Bytes last_reply_;
};

TEST_F(KeyedSendTest, PacketsKeysAndRepeats) {
  struct Case {
    const char* name;
    bool confirmed;  // the slot holds Confirmed() at the start, else it is fresh
    int confirm_at;  // clock reading at which Other() is confirmed (0: never)
    std::deque<Answer> answers;
    std::vector<int> versions;
    std::vector<uint16_t> keys;  // the key id each post was made under; 0: a fresh key
    bool ok;
    uint16_t slot_key;  // the confirmed key id afterwards; 0: the slot is fresh
  };
  const Case cases[] = {
      {"fresh slot runs the exchange", false, 0, {Answer::kExchange}, {6}, {0}, true, kAssignedId},
      {"confirmed slot sends version 11",
       true,
       0,
       {Answer::kVersion11},
       {11},
       {0x1111},
       true,
       0x1111},
      {"status 3 renews and repeats through the exchange",
       true,
       0,
       {Answer::kStatus3, Answer::kExchange},
       {11, 6},
       {0x1111, 0},
       true,
       kAssignedId},
      // Readings: the send's GetKey, MarkKeyFresh.
      {"the repeat takes a key confirmed since the refusal",
       true,
       2,
       {Answer::kStatus3, Answer::kVersion11},
       {11, 11},
       {0x1111, 0x2222},
       true,
       0x2222},
      {"a refused repeat is not repeated again",
       true,
       2,
       {Answer::kStatus3, Answer::kStatus3},
       {11, 11},
       {0x1111, 0x2222},
       false,
       0x2222},
      {"a refused exchange repeat ends the send",
       true,
       0,
       {Answer::kStatus3, Answer::kFailedPost},
       {11, 6},
       {0x1111, 0},
       false,
       0},
      // Readings: the send's GetKey, the exchange's GetKey.
      {"the loser of a race for a fresh slot sends under the confirmed key",
       false,
       2,
       {Answer::kVersion11},
       {11},
       {0x2222},
       true,
       0x2222},
      {"another refusal is not repeated",
       true,
       0,
       {Answer::kStatus2},
       {11},
       {0x1111},
       false,
       0x1111},
      {"a failed post is not repeated",
       true,
       0,
       {Answer::kFailedPost},
       {11},
       {0x1111},
       false,
       0x1111},
      {"a failed exchange is not repeated", false, 0, {Answer::kFailedPost}, {6}, {0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(c.confirmed, c.answers);
    if (HasFatalFailure()) return;
    confirm_at_ = c.confirm_at;
    std::vector<uint8_t> reply = {9, 9};
    EXPECT_EQ(Send(&reply), c.ok);
    confirm_at_ = 0;
    EXPECT_EQ(versions_, c.versions);
    // A fresh key is drawn at random: its id is whatever GetKey handed out, so only confirmed
    // ids are compared.
    ASSERT_EQ(keys_.size(), c.keys.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (c.keys[i] != 0) {
        EXPECT_EQ(keys_[i], c.keys[i]) << "post " << i;
      }
    }
    Bytes expected = kMessage;
    expected.push_back(0);
    EXPECT_EQ(reply, c.ok ? expected : Bytes({9, 9}));
    bool fresh = false;
    SessionKey key = SlotKey(&fresh);
    EXPECT_EQ(fresh, c.slot_key == 0);
    if (c.slot_key != 0) {
      EXPECT_EQ(key.key_id, c.slot_key);
    }
  }
}

// Each stop fails the send where it stands: before the slot is renewed it keeps the refused
// key, after it the renewal stays but nothing more is posted, and an exchange reply that is
// not opened confirms nothing.
TEST_F(KeyedSendTest, StopsEndTheSendWhereTheyAre) {
  struct Case {
    const char* name;
    KeyedSendPoint point;
    bool confirmed;
    std::deque<Answer> answers;
    size_t posts;
    bool fresh_after;
  };
  const Case cases[] = {
      {"key taken", KeyedSendPoint::kKeyTaken, true, {Answer::kVersion11}, 0, false},
      {"exchange packed", KeyedSendPoint::kExchangePacked, false, {Answer::kExchange}, 0, true},
      {"exchange posted", KeyedSendPoint::kExchangePosted, false, {Answer::kExchange}, 1, true},
      {"refused", KeyedSendPoint::kRefused, true, {Answer::kStatus3, Answer::kExchange}, 1, false},
      {"renewed", KeyedSendPoint::kRenewed, true, {Answer::kStatus3, Answer::kExchange}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin(c.confirmed, c.answers);
    if (HasFatalFailure()) return;
    std::vector<KeyedSendPoint> asked;
    poster_.stop = [&](KeyedSendPoint point) {
      asked.push_back(point);
      return point == c.point;
    };
    std::vector<uint8_t> reply;
    EXPECT_FALSE(Send(&reply));
    EXPECT_EQ(versions_.size(), c.posts);
    EXPECT_EQ(asked.back(), c.point);
    bool fresh = false;
    SlotKey(&fresh);
    EXPECT_EQ(fresh, c.fresh_after);
  }
}

}  // namespace
}  // namespace nimbix
