// The key exchange, with a service step in the test: it opens the key box with the secret
// key, deciphers the request and answers with a version-6 reply.
#include "vproto/key_exchange.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/random.h"
#include "settings/deployment.h"
#include "settings/dev_key_file.h"
#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/compression.h"
#include "vproto/crc32.h"
#include "vproto/v11.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

// 24 characters, the nonce length of crypto_box. They are used as they stand, without the
// terminating zero.
constexpr char kTestNonce[] = "00112233445566778899aabb";

// The service side of the test: four key pairs in the order of KeyWrapSettings.
struct TestService {
  // secret[i] belongs to wrap.service_keys[i]. Indexes 0 and 1 serve slot 0, index 2 slot 1 and
  // index 3 slot 2; OpenRequest relies on this order.
  uint8_t secret[4][32];
  KeyWrapSettings wrap;

  TestService() {
    // sodium_init returns 1 when the library is already initialised, which happens as each test
    // builds its own service, so only negative values are failures.
    EXPECT_GE(sodium_init(), 0);
    for (int i = 0; i < 4; ++i) crypto_box_keypair(wrap.service_keys[i], secret[i]);
    std::memcpy(wrap.nonce, kTestNonce, 24);
  }
};

// What the service learns from a request.
struct OpenedRequest {
  int key_index = 0;  // 0-based within the slot's list
  uint8_t key[16];    // the client's fresh key
  Bytes payload;
};

// Opens a version-6 request of the given slot: checks the header, opens the box and deciphers
// the payload. False when any step fails.
bool OpenRequest(const Bytes& packet, int slot, const uint8_t secrets[4][32], const uint8_t* nonce,
                 OpenedRequest* out) {
  // A request is a 14-byte header, a 32-byte box, the 32-byte ephemeral public key and then the
  // cipher text, which therefore starts at 78. The size test comes first so that the fixed offsets
  // below can be read.
  if (packet.size() < 78 || packet[0] != 14 || packet[1] != 6 || packet[2] != 0x34 ||
      packet[3] != 0x31 || packet[5] != 8) {
    return false;
  }
  // First index and number of keys for each slot, so slot must be 0 to 2. Byte 4 counts from 1
  // within the slot: slot 0 with number 2 uses secrets[0 + 1], slot 2 with number 1 uses secrets[3
  // + 0].
  static const int kFirst[] = {0, 2, 3};
  static const int kCount[] = {2, 1, 1};
  if (packet[4] < 1 || packet[4] > kCount[slot]) return false;
  out->key_index = packet[4] - 1;
  const uint8_t* block = packet.data() + 14;
  // The box holds the 16-byte key and a 16-byte authenticator, hence 32 bytes in and 16 out. It
  // opens only with the matching nonce, ephemeral key and secret key, so a wrong one among them
  // ends here and not as garbage later.
  if (crypto_box_open_easy(out->key, block, 32, nonce, block + 32,
                           secrets[kFirst[slot] + out->key_index]) != 0) {
    return false;
  }
  SessionKey fresh;
  std::memcpy(fresh.key, out->key, 16);
  Bytes body(packet.begin() + 78, packet.end());
  BorrowedBuffer cipher(body);
  CSimpleBuffer plain;
  // Undoes the client's steps in reverse: decipher first, then expand.
  if (DecipherBuffer(fresh, cipher.get(), &plain) != 1) return false;
  std::vector<uint8_t> expanded;
  if (ExpandBlock(plain, &expanded) != 1) return false;
  // ExpandBlock appends a zero byte that is not part of the payload. It has to go before the
  // checksum, which covers the payload alone.
  expanded.pop_back();
  if (Crc32(expanded.data(), expanded.size()) != GetBe32(packet.data() + 6)) return false;
  out->payload = expanded;
  return true;
}

// The defaults describe a reply that is accepted and installs a key; each test changes only the
// field it is about.
struct ReplyShape {
  uint8_t status = 0;
  uint8_t flags = 0x01;  // low nibble: compressed
  uint8_t prefix_length = 16;
  // Two different bytes, so that a swapped byte order shows.
  uint16_t key_id = 0x2345;
  uint16_t lifetime = 30;
  bool corrupt_crc = false;
};

// A version-6 reply under the client's fresh key: assigned key prefix, then the message.
Bytes MakeReply(const uint8_t* fresh_key, const uint8_t* assigned_key, const Bytes& message,
                const ReplyShape& shape) {
  // prefix_length decides both how many key bytes are sent and what the header declares, so
  // assigned_key must hold at least that many. A test that wants the two to differ patches byte 11
  // afterwards.
  Bytes data(assigned_key, assigned_key + shape.prefix_length);
  data.insert(data.end(), message.begin(), message.end());
  // Sent as it is when the low nibble of the flags is 0, otherwise replaced by the compressed
  // block.
  Bytes body = data;
  CSimpleBuffer compressed;
  if (shape.flags & 0x0F) {
    BorrowedBuffer in(data);
    EXPECT_EQ(CompressBlock(in.get(), &compressed), 1);
    body = test::ToBytes(compressed);
  }
  SessionKey fresh;
  std::memcpy(fresh.key, fresh_key, 16);
  BorrowedBuffer plain(body);
  CSimpleBuffer cipher;
  EXPECT_EQ(EncipherBuffer(fresh, plain.get(), &cipher), 1);
  Bytes reply(16, 0);
  reply[0] = 16;
  reply[1] = 6;
  reply[2] = shape.status;
  reply[3] = shape.flags;
  // The checksum covers prefix and message before compression and enciphering. Flipping its lowest
  // bit is enough for a certain mismatch.
  PutBe32(reply.data() + 4, Crc32(data.data(), data.size()) ^ (shape.corrupt_crc ? 1u : 0u));
  reply[8] = 0xEE;  // not read
  reply[11] = shape.prefix_length;
  PutBe16(reply.data() + 12, shape.key_id);
  PutBe16(reply.data() + 14, shape.lifetime);
  Bytes c = test::ToBytes(cipher);
  reply.insert(reply.end(), c.begin(), c.end());
  return reply;
}

// Every byte differs, so a key taken from the wrong offset shows. 32 is the longest prefix the
// tests ask for.
const uint8_t kAssigned[32] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                               0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                               0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

class KeyExchangeTest : public testing::Test {
 protected:
  // For requests that must succeed. Tests of refusals call PackExchange directly and look at its
  // result.
  Bytes Pack(KeyExchange* exchange, const Bytes& payload) {
    CSimpleBuffer out;
    EXPECT_EQ(PackExchange(exchange, payload.data(), static_cast<uint32_t>(payload.size()), &out),
              1);
    return test::ToBytes(out);
  }
  // The reply is taken by value, so the borrowed buffer refers to a copy and the caller's bytes
  // can be used again.
  int Unpack(KeyExchange* exchange, Bytes reply, std::vector<uint8_t>* out) {
    BorrowedBuffer in(reply);
    return UnpackExchange(exchange, in.get(), out);
  }

  // The store reads this through its clock function at each call, so a test moves time by changing
  // now_.
  int64_t now_ = 1700000000;
  KeyStore store_{[this] { return now_; }};
  TestService service_;
};

TEST_F(KeyExchangeTest, ServiceOpensTheRequestAndTheReplyConfirmsTheSlot) {
  const Bytes payload = test::SampleBytes(3000, 9);
  KeyExchange exchange(0, store_, service_.wrap);
  ASSERT_TRUE(exchange.fresh());
  EXPECT_EQ(exchange.wrap_method(), 4);
  EXPECT_EQ(exchange.requested_cipher_type(), 3);
  Bytes request = Pack(&exchange, payload);
  // Behind the 78 bytes of header and wrap the cipher text comes in whole 16-byte blocks.
  EXPECT_EQ((request.size() - 78) % 16, 0u);
  EXPECT_EQ(Bytes(request.begin() + 10, request.begin() + 14), Bytes(4, 0));

  OpenedRequest opened;
  ASSERT_TRUE(OpenRequest(request, 0, service_.secret, service_.wrap.nonce, &opened));
  // Has to be compared before the reply is unpacked, because the exchange then takes over the
  // assigned key.
  EXPECT_EQ(std::memcmp(opened.key, exchange.key().key, 16), 0);
  EXPECT_EQ(opened.payload, payload);

  const Bytes message = test::FromText("response message");
  std::vector<uint8_t> out = {'x'};
  ASSERT_EQ(Unpack(&exchange, MakeReply(opened.key, kAssigned, message, {}), &out), 1);
  Bytes expected = {'x'};  // appended behind what the vector held
  expected.insert(expected.end(), message.begin(), message.end());
  expected.push_back(0);
  EXPECT_EQ(out, expected);

  // The slot now holds the assigned key, confirmed with the reply's identifier and lifetime.
  SessionKey key;
  // Set to the opposite of what is expected, so the check below fails if GetKey leaves it alone.
  bool fresh = true;
  ASSERT_EQ(store_.GetKey(0, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, 0x2345);
  EXPECT_EQ(key.lifetime_minutes, 30u);
  EXPECT_EQ(key.cipher_type, 3);
  EXPECT_EQ(std::memcmp(key.key, kAssigned, 16), 0);
  EXPECT_FALSE(exchange.fresh());
  EXPECT_EQ(exchange.key().key_id, 0x2345);

  // Which is what version-11 packets now travel under.
  V11 codec;
  CSimpleBuffer packet;
  ASSERT_EQ(codec.Pack(payload.data(), static_cast<uint32_t>(payload.size()), key, &packet), 1);
  EXPECT_EQ(packet.data()[4], 0x23);
  EXPECT_EQ(packet.data()[5], 0x45);

  // The lifetime starts at the reply.
  now_ += 30 * 60 + 1;
  ASSERT_EQ(store_.GetKey(0, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

TEST_F(KeyExchangeTest, Slot0UsesBothServiceKeysAndOtherSlotsTheirOwn) {
  // Collects which of the two keys each request was wrapped for. With an even choice, 64 requests
  // all using the same one has a chance of 2 in 2^64, so a failure means that one key is not being
  // used. No reply is unpacked, so the slot stays fresh and each round can pack.
  std::set<int> used;
  for (int i = 0; i < 64; ++i) {
    KeyExchange exchange(0, store_, service_.wrap);
    Bytes request = Pack(&exchange, test::FromText("q"));
    OpenedRequest opened;
    ASSERT_TRUE(OpenRequest(request, 0, service_.secret, service_.wrap.nonce, &opened));
    used.insert(opened.key_index);
  }
  EXPECT_EQ(used, (std::set<int>{0, 1}));
  for (int slot : {1, 2}) {
    KeyExchange exchange(slot, store_, service_.wrap);
    Bytes request = Pack(&exchange, test::FromText("upload"));
    // Slots 1 and 2 have one key each, so the number in the header can only be 1.
    EXPECT_EQ(request[4], 1);
    OpenedRequest opened;
    EXPECT_TRUE(OpenRequest(request, slot, service_.secret, service_.wrap.nonce, &opened)) << slot;
  }
}

TEST_F(KeyExchangeTest, EveryRequestWrapsANewKeyWithANewEphemeralKey) {
  KeyExchange a(0, store_, service_.wrap);
  KeyExchange b(0, store_, service_.wrap);
  EXPECT_NE(std::memcmp(a.key().key, b.key().key, 16), 0);
  Bytes ra = Pack(&a, test::FromText("same"));
  Bytes rb = Pack(&b, test::FromText("same"));
  // Bytes 46 to 77 are the ephemeral public key, behind the 14-byte header and the 32-byte box.
  // Slot and payload are the same in both requests, so a difference can only come from new key
  // material.
  EXPECT_NE(Bytes(ra.begin() + 46, ra.begin() + 78), Bytes(rb.begin() + 46, rb.begin() + 78));
}

TEST_F(KeyExchangeTest, NonceIsTheTextOfItsCharacters) {
  KeyExchange exchange(1, store_, service_.wrap);
  Bytes request = Pack(&exchange, test::FromText("n"));
  OpenedRequest opened;
  // The 12 bytes the hex text would decode to (zero-extended) do not open the box.
  uint8_t decoded[24] = {};
  // 24 hex digits decode to 12 bytes, which leaves the last 12 bytes of decoded at zero.
  Bytes hex = test::FromHex(kTestNonce);
  std::memcpy(decoded, hex.data(), hex.size());
  EXPECT_FALSE(OpenRequest(request, 1, service_.secret, decoded, &opened));
  // The same request opens with the characters themselves, which shows that the refusal above was
  // due to the nonce alone.
  EXPECT_TRUE(OpenRequest(request, 1, service_.secret, reinterpret_cast<const uint8_t*>(kTestNonce),
                          &opened));
}

TEST_F(KeyExchangeTest, PackRefusesAConfirmedKey) {
  SessionKey confirmed;
  confirmed.key_id = 5;
  confirmed.lifetime_minutes = 10;
  // Confirmed at the current test time with a lifetime of 10 minutes, so the slot holds a valid
  // key when the exchange is made.
  ASSERT_EQ(store_.ConfirmKey(0, confirmed, now_), 1);
  KeyExchange exchange(0, store_, service_.wrap);
  EXPECT_FALSE(exchange.fresh());
  CSimpleBuffer out;
  Bytes payload = test::FromText("p");
  EXPECT_EQ(PackExchange(&exchange, payload.data(), 1, &out), 0);
  // The refusal comes before the output buffer is given any memory.
  EXPECT_EQ(out.data(), nullptr);
  // The service refuses the key (version-11 status 3); the slot is marked fresh at once and
  // the exchange goes ahead instead of failing until the lifetime runs out.
  Bytes refusal = {12, 11, 0x31, 3, 0, 5, 0, 0, 0, 0, 0, 0};
  BorrowedBuffer refusal_in(refusal);
  std::vector<uint8_t> reply;
  int new_key = 0;
  V11 codec;
  // The result is 0 because no payload can be delivered, yet new_key must be set. A caller that
  // looks only at the result would miss that the key has to be renewed.
  EXPECT_EQ(codec.Unpack(refusal_in.get(), &reply, confirmed, &new_key), 0);
  ASSERT_EQ(new_key, 1);
  ASSERT_EQ(store_.MarkKeyFresh(0, store_.Confirmations(0)), 1);
  // A new exchange is needed: the earlier one took the confirmed key when it was made and reported
  // that it was not fresh.
  KeyExchange retry(0, store_, service_.wrap);
  EXPECT_TRUE(retry.fresh());
  EXPECT_EQ(PackExchange(&retry, payload.data(), 1, &out), 1);
}

TEST_F(KeyExchangeTest, PackFailsWhenTheWrapCannotBeMade) {
  Bytes payload = test::FromText("p");
  CSimpleBuffer out;
  {
    // A service key of all zeros gives no shared secret.
    KeyWrapSettings weak = service_.wrap;
    // Index 2 is the only key of slot 1, so the request cannot be wrapped for another key instead.
    std::memset(weak.service_keys[2], 0, 32);
    KeyExchange exchange(1, store_, weak);
    EXPECT_EQ(PackExchange(&exchange, payload.data(), 1, &out), 0);
  }
  {
    KeyExchange exchange(1, store_, service_.wrap);
    // Replaced only after the exchange has been made, so the failing source is met by PackExchange
    // and not by the constructor. The check that follows is an EXPECT so that the previous source
    // is put back even when it fails; otherwise later tests would run without random bytes.
    auto previous = platform::SetRandomSourceForTesting([](void*, size_t) { return false; });
    EXPECT_EQ(PackExchange(&exchange, payload.data(), 1, &out), 0);
    platform::SetRandomSourceForTesting(previous);
  }
  {
    // Slots run from 0 to 2. Construction with 3 does not fail by itself; the exchange reports no
    // fresh key and packing is refused.
    KeyExchange bad_slot(3, store_, service_.wrap);
    EXPECT_FALSE(bad_slot.fresh());
    EXPECT_EQ(PackExchange(&bad_slot, payload.data(), 1, &out), 0);
  }
  // All three attempts shared this buffer, and none of them may have allocated it.
  EXPECT_EQ(out.data(), nullptr);
}

TEST_F(KeyExchangeTest, ReplyWithoutKeyPrefixDeliversEverythingAndLeavesTheSlotFresh) {
  KeyExchange exchange(0, store_, service_.wrap);
  Bytes request = Pack(&exchange, test::FromText("q"));
  OpenedRequest opened;
  ASSERT_TRUE(OpenRequest(request, 0, service_.secret, service_.wrap.nonce, &opened));
  ReplyShape shape;
  // No key bytes are sent, so the whole data is the message. The reply is accepted, but with no
  // key to install both the exchange and the slot stay fresh.
  shape.prefix_length = 0;
  const Bytes message = test::FromText("whole expanded data");
  std::vector<uint8_t> out;
  ASSERT_EQ(Unpack(&exchange, MakeReply(opened.key, kAssigned, message, shape), &out), 1);
  Bytes expected = message;
  expected.push_back(0);
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(exchange.fresh());
  SessionKey key;
  bool fresh = false;
  ASSERT_EQ(store_.GetKey(0, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

TEST_F(KeyExchangeTest, UncompressedReplyAndOtherPrefixLengths) {
  KeyExchange exchange(1, store_, service_.wrap);
  Bytes request = Pack(&exchange, test::FromText("q"));
  OpenedRequest opened;
  ASSERT_TRUE(OpenRequest(request, 1, service_.secret, service_.wrap.nonce, &opened));
  const Bytes message = test::FromText("msg");
  ReplyShape plain;
  // 0x30 & 0x0F is 0, so MakeReply sends the data uncompressed, and the client must test the same
  // nibble to read it.
  plain.flags = 0x30;  // high nibble is not the compression flag
  std::vector<uint8_t> out;
  ASSERT_EQ(Unpack(&exchange, MakeReply(opened.key, kAssigned, message, plain), &out), 1);
  EXPECT_EQ(out, Bytes({'m', 's', 'g', 0}));
  EXPECT_FALSE(exchange.fresh());

  // A prefix of another length is skipped but installs nothing.
  KeyExchange second(2, store_, service_.wrap);
  request = Pack(&second, test::FromText("q"));
  ASSERT_TRUE(OpenRequest(request, 2, service_.secret, service_.wrap.nonce, &opened));
  ReplyShape longer;
  // All 32 bytes are dropped from the output, but only a prefix of exactly 16 is installed as a
  // key, so this slot stays fresh.
  longer.prefix_length = 32;
  // UnpackExchange appends, so the first message has to be removed.
  out.clear();
  ASSERT_EQ(Unpack(&second, MakeReply(opened.key, kAssigned, message, longer), &out), 1);
  EXPECT_EQ(out, Bytes({'m', 's', 'g', 0}));
  EXPECT_TRUE(second.fresh());
}

TEST_F(KeyExchangeTest, BadRepliesChangeNothing) {
  KeyExchange exchange(0, store_, service_.wrap);
  Bytes request = Pack(&exchange, test::FromText("q"));
  OpenedRequest opened;
  ASSERT_TRUE(OpenRequest(request, 0, service_.secret, service_.wrap.nonce, &opened));
  const Bytes message = test::FromText("message");
  const Bytes good = MakeReply(opened.key, kAssigned, message, {});
  // Copies the good reply and changes one byte of its header, leaving the cipher text intact.
  auto with = [&](size_t index, uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  ReplyShape status1;
  status1.status = 1;
  ReplyShape bad_crc;
  bad_crc.corrupt_crc = true;
  uint8_t other_key[16] = {1};
  // Each case fails at a different step. Cutting one byte leaves cipher text that is no multiple
  // of 16, and a declared prefix of 200 exceeds the 23 bytes sent (16 of key and 7 of message).
  // The status and checksum cases are built anew rather than patched.
  const struct {
    const char* name;
    Bytes reply;
  } kCases[] = {
      {"empty", {}},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
      {"header only", Bytes(good.begin(), good.begin() + 16)},
      {"header length 14", with(0, 14)},
      {"version 11", with(1, 11)},
      {"status 1", MakeReply(opened.key, kAssigned, message, status1)},
      {"crc mismatch", MakeReply(opened.key, kAssigned, message, bad_crc)},
      {"enciphered under another key", MakeReply(other_key, kAssigned, message, {})},
      {"cut cipher text", Bytes(good.begin(), good.end() - 1)},
      {"prefix longer than the data", with(11, 200)},
  };
  // One exchange serves all cases, so a refused reply must neither use it up nor change its key.
  // The 7 already in the output shows whether anything was appended before the failure was
  // noticed.
  for (const auto& c : kCases) {
    std::vector<uint8_t> out = {7};
    EXPECT_EQ(Unpack(&exchange, c.reply, &out), 0) << c.name;
    EXPECT_EQ(out, Bytes({7})) << c.name;
    EXPECT_TRUE(exchange.fresh()) << c.name;
  }
  SessionKey key;
  bool fresh = false;
  ASSERT_EQ(store_.GetKey(0, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

TEST_F(KeyExchangeTest, KeyPrefixMustLieWithinTheDataTheServiceSent) {
  // Byte 11 is not covered by the CRC: a reply may declare a prefix longer than its data.
  // The zero byte the library appends behind the data is not the service's and must not
  // become part of a key.
  const struct {
    // With 15 sent and 16 declared, counting the appended zero would make the prefix fit and end
    // the key with that zero. 16 sent and 17 declared is the same mistake one byte further on.
    size_t sent;       // bytes of expanded data (all taken from kAssigned)
    uint8_t declared;  // byte 11
    bool accepted;
  } kCases[] = {
      {15, 16, false}, {16, 17, false}, {5, 6, false}, {16, 255, false},
      {16, 16, true},  {17, 16, true},  {5, 5, true},  {31, 16, true},
  };
  for (const auto& c : kCases) {
    const std::string name =
        std::to_string(c.sent) + " bytes, prefix " + std::to_string(c.declared);
    // A store for each case: an accepted 16-byte prefix confirms slot 0, and a later exchange on
    // the same store would not be fresh and could not pack.
    KeyStore store([this] { return now_; });
    KeyExchange exchange(0, store, service_.wrap);
    Bytes request = Pack(&exchange, test::FromText("q"));
    OpenedRequest opened;
    ASSERT_TRUE(OpenRequest(request, 0, service_.secret, service_.wrap.nonce, &opened)) << name;
    ReplyShape shape;
    // Sends the first c.sent bytes of kAssigned with an empty message. MakeReply writes that count
    // into byte 11 too, so the declared length is patched in afterwards.
    shape.prefix_length = static_cast<uint8_t>(c.sent);
    Bytes reply = MakeReply(opened.key, kAssigned, {}, shape);
    reply[11] = c.declared;

    std::vector<uint8_t> out = {7};
    EXPECT_EQ(Unpack(&exchange, reply, &out), c.accepted ? 1 : 0) << name;
    SessionKey key;
    bool fresh = false;
    ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
    if (!c.accepted) {
      EXPECT_EQ(out, Bytes({7})) << name;
      EXPECT_TRUE(exchange.fresh()) << name;
      EXPECT_TRUE(fresh) << name;
      EXPECT_EQ(store.Confirmations(0), 0u) << name;
      continue;
    }
    // The message is what follows the prefix, then the appended zero.
    Bytes expected = {7};
    // For 31 sent and 16 declared this adds the 15 bytes kAssigned[16] to kAssigned[30]. For 5 and
    // 5 it adds nothing, and the output is just 7 and the zero.
    expected.insert(expected.end(), kAssigned + c.declared, kAssigned + c.sent);
    expected.push_back(0);
    EXPECT_EQ(out, expected) << name;
    // Being accepted is not enough: the case with 5 and 5 delivers its empty message but leaves
    // the slot fresh and unconfirmed.
    const bool installs = c.declared == 16;
    EXPECT_EQ(fresh, !installs) << name;
    EXPECT_EQ(store.Confirmations(0), installs ? 1u : 0u) << name;
    if (installs) {
      EXPECT_EQ(std::memcmp(key.key, kAssigned, 16), 0) << name;
      EXPECT_EQ(key.key_id, shape.key_id) << name;
    }
  }
}

// Reads the development key file (name=value lines) of this build tree.
std::map<std::string, std::string> ReadKeyFile(const std::string& path) {
  // Blank lines, lines starting with # and lines without = are skipped. The split is at the first
  // =, so a value may contain more of them, and a repeated name keeps its last value. A file that
  // cannot be opened gives an empty map, which the caller notices by the missing format entry.
  std::map<std::string, std::string> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

TEST(DeploymentKeyWrapTest, CompiledSettingsMatchTheBuild) {
  const KeyWrapSettings& wrap = DeploymentKeyWrap();
  EXPECT_EQ(std::memcmp(wrap.nonce, settings::kKeyWrapNonce, 24), 0);
  EXPECT_EQ(std::memcmp(wrap.service_keys, settings::kServicePublicKeys, sizeof wrap.service_keys),
            0);
  // The nonce is used as text, so each of its 24 characters must be a lowercase hex digit. A
  // shorter text would fail at its terminating zero.
  for (size_t i = 0; i < 24; ++i) {
    const char c = settings::kKeyWrapNonce[i];
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << i;
  }
}

TEST(DeploymentKeyWrapTest, DevelopmentKeyFileOpensRequestsOfTheDefaultSettings) {
  if (!settings::kDevelopmentKeys) GTEST_SKIP() << "built with deployment keys";
  std::map<std::string, std::string> file = ReadKeyFile(settings::kDevKeyFile);
  // Looking up a missing name gives an empty string, so an absent or unreadable file stops the
  // test here.
  ASSERT_EQ(file["format"], "1");
  // The same order as service_keys: two keys for slot 0, then one each for slots 1 and 2.
  // OpenRequest picks the secrets by this order.
  static const char* const kNames[4] = {"slot0_key1", "slot0_key2", "slot1_key1", "slot2_key1"};
  uint8_t secrets[4][32];
  for (int i = 0; i < 4; ++i) {
    Bytes secret = test::FromHex(file[std::string(kNames[i]) + "_secret"]);
    Bytes public_key = test::FromHex(file[std::string(kNames[i]) + "_public"]);
    // Must come before the copy, which reads 32 bytes whatever the entry held.
    ASSERT_EQ(secret.size(), 32u) << kNames[i];
    std::memcpy(secrets[i], secret.data(), 32);
    uint8_t derived[32];
    // Derives the public key from the secret one, so that the file's own pair and the compiled key
    // are both checked against it. A key file left from another build shows up here, not as a box
    // that will not open.
    ASSERT_EQ(crypto_scalarmult_base(derived, secrets[i]), 0);
    EXPECT_EQ(Bytes(derived, derived + 32), public_key) << kNames[i];
    EXPECT_EQ(std::memcmp(settings::kServicePublicKeys[i], derived, 32), 0) << kNames[i];
  }
  const std::string nonce = file["nonce"];
  ASSERT_EQ(nonce, settings::kKeyWrapNonce);

  KeyStore store;
  for (int slot = 0; slot < 3; ++slot) {
    // Without a settings argument the exchange uses the compiled ones, which is the path under
    // test here.
    KeyExchange exchange(slot, store);
    CSimpleBuffer out;
    Bytes payload = test::FromText("dev");
    ASSERT_EQ(PackExchange(&exchange, payload.data(), 3, &out), 1);
    OpenedRequest opened;
    EXPECT_TRUE(OpenRequest(test::ToBytes(out), slot, secrets,
                            reinterpret_cast<const uint8_t*>(nonce.data()), &opened))
        << slot;
    EXPECT_EQ(opened.payload, payload);
  }
}

}  // namespace
}  // namespace nimbix
