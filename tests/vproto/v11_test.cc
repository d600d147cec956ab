// Version-11 packets and the enciphered file container.
#include "vproto/v11.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "support/temp_dir.h"
#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/compression.h"
#include "vproto/crc32.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

// make_vectors.sh: the packet of kVectorPayload under key 00..0f with id 0x1234, made with
// Python's zlib and `openssl enc -aes-128-ecb`.
const char kVectorPayload[] =
    "Nimbix packet vector: the quick brown fox jumps over the lazy dog, twice: the quick brown "
    "fox jumps over the lazy dog.";
const char kVectorPacket[] =
    "0c0b01031234975bb7c800008138ff6085c16876a5b77cf61acea4ae01a84a5e6a1b687a12a63b34776166f74c"
    "ce302383e4efa184f40220d543d29045968d77886fb50fb9ad91c87f1d6c074e12fa9924377c4bc592b4cb38cb"
    "9771e4b41348a9cccb4fa397b24d652b7bd0";

// The checks here use EXPECT because gtest's ASSERT macros need a void function. After a failed
// Pack the caller still gets whatever the packet buffer holds, so its own comparisons fail as
// well.
Bytes PackBytes(const Bytes& payload, const SessionKey& key) {
  V11 codec;
  CSimpleBuffer packet;
  EXPECT_EQ(codec.Pack(payload.data(), static_cast<uint32_t>(payload.size()), key, &packet), 1);
  return test::ToBytes(packet);
}

// Unpacks reply; returns the result and fills *out and *new_key.
int UnpackBytes(Bytes reply, const SessionKey& key, std::vector<uint8_t>* out, int* new_key) {
  // The reply comes in by value, so a test can pass a temporary or a shared constant vector. The
  // borrowed buffer works on this local copy, which outlives the Unpack call.
  V11 codec;
  BorrowedBuffer in(reply);
  return codec.Unpack(in.get(), out, key, new_key);
}

// A reply with the given flags byte whose body is `body` enciphered under key.
Bytes ReplyWithBody(uint8_t flags, const Bytes& body, uint32_t crc, const SessionKey& key) {
  // The body is const, so a copy is lent to the cipher.
  Bytes copy = body;
  BorrowedBuffer plain(copy);
  CSimpleBuffer cipher;
  EXPECT_EQ(EncipherBuffer(key, plain.get(), &cipher), 1);
  // Twelve header bytes: header length 12, version 11, flags, cipher type 3, key id 1 in two
  // bytes, four bytes for the CRC and two reserved bytes. The low bit of the flags marks a
  // compressed body and the high four bits carry the status, so 0x31 is status 3 with a compressed
  // body.
  Bytes reply = {12, 11, flags, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  // The CRC is the caller's value, not computed from the body: for a compressed body it has to
  // cover the decompressed bytes, and a test may also pass one that does not match.
  PutBe32(reply.data() + 6, crc);
  Bytes c = test::ToBytes(cipher);
  reply.insert(reply.end(), c.begin(), c.end());
  return reply;
}

// Both directions are held against bytes made elsewhere, because a round trip alone would still
// pass if Pack and Unpack shared the same mistake. The comparison is byte for byte, so it pins the
// compressor's output as well as the packet layout.
TEST(V11Test, PacketMatchesIndependentVector) {
  Bytes payload = test::FromText(kVectorPayload);
  EXPECT_EQ(PackBytes(payload, test::TestKey()), test::FromHex(kVectorPacket));

  std::vector<uint8_t> out;
  // Starts at a value Unpack would not produce, so the zero below shows that it was written.
  int new_key = 7;
  ASSERT_EQ(UnpackBytes(test::FromHex(kVectorPacket), test::TestKey(), &out, &new_key), 1);
  EXPECT_EQ(new_key, 0);
  payload.push_back(0);
  EXPECT_EQ(out, payload);
}

// Even an empty payload fills one cipher block, hence the minimum of 12 + 16 = 28 bytes. The CRC
// in the header covers the payload before compression, and 70000 bytes takes the round trip past
// 64 KiB.
TEST(V11Test, HeaderFieldsAndLengths) {
  SessionKey key = test::TestKey(0xBEEF);
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{1000}, size_t{70000}}) {
    Bytes payload = test::SampleBytes(n, 11);
    Bytes packet = PackBytes(payload, key);
    ASSERT_GE(packet.size(), 28u) << n;
    EXPECT_EQ((packet.size() - 12) % 16, 0u) << n;
    EXPECT_THAT(Bytes(packet.begin(), packet.begin() + 6),
                testing::ElementsAre(12, 11, 1, 3, 0xBE, 0xEF));
    EXPECT_EQ(GetBe32(packet.data() + 6), Crc32(payload.data(), payload.size())) << n;
    EXPECT_EQ(packet[10], 0);
    EXPECT_EQ(packet[11], 0);

    std::vector<uint8_t> out;
    int new_key = 0;
    ASSERT_EQ(UnpackBytes(packet, key, &out, &new_key), 1) << n;
    payload.push_back(0);
    EXPECT_EQ(out, payload) << n;
  }
}

TEST(V11Test, PackRefusesCipherTypeOtherThanThree) {
  V11 codec;
  Bytes payload = test::SampleBytes(10);
  CSimpleBuffer out;
  // The refused Pack must leave an output buffer that already holds data alone: same pointer, same
  // three bytes in size.
  uint8_t* held = out.Alloc(3, 1);
  EXPECT_EQ(codec.Pack(payload.data(), 10, test::TestKey(1, 2), &out), 0);
  EXPECT_EQ(out.data(), held);
  EXPECT_EQ(out.size(), 3u);
}

TEST(V11Test, UnpackRefusesBadReplies) {
  const SessionKey key = test::TestKey();
  const Bytes good = test::FromHex(kVectorPacket);
  // Each bad reply differs from the good packet in a single byte or in its length, so a refusal
  // can be traced to that one change.
  auto with = [&](size_t index, uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  const Bytes header_only(good.begin(), good.begin() + 12);
  const struct {
    const char* name;
    Bytes reply;
    int new_key;
  } kCases[] = {
      {"empty", {}, 0},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), 0},
      {"12 bytes: empty cipher text", header_only, 0},
      {"header length 13", with(0, 13), 0},
      {"version 6", with(1, 6), 0},
      {"status 3 asks for a new key", with(2, 0x31), 1},
      {"status 3, uncompressed", with(2, 0x30), 1},
      {"status 2 is a plain refusal", with(2, 0x21), 0},
      {"status 15", with(2, 0xF1), 0},
      {"cipher text cut by one byte", Bytes(good.begin(), good.end() - 1), 0},
      {"cipher text cut by one block", Bytes(good.begin(), good.end() - 16), 0},
      {"flag says uncompressed", with(2, 0x00), 0},
  };
  // new_key starts at 5 and must end as 0 or 1, so Unpack has to set it on each refusal, even for
  // an empty reply. Only status 3 sets it to 1, which tells the sender to renew its key; other
  // refusals must not cost the slot its key. With the compressed flag cleared, the deciphered
  // block itself is taken as the payload and its CRC does not match.
  for (const auto& c : kCases) {
    std::vector<uint8_t> out = {1, 2, 3};
    int new_key = 5;
    EXPECT_EQ(UnpackBytes(c.reply, key, &out, &new_key), 0) << c.name;
    EXPECT_EQ(new_key, c.new_key) << c.name;
    EXPECT_EQ(out, Bytes({1, 2, 3})) << c.name << ": output must be left untouched";
  }
  // Under another key the body does not decode.
  std::vector<uint8_t> out;
  int new_key = 0;
  // One flipped key bit is enough to make the reply unreadable.
  SessionKey other = key;
  other.key[0] ^= 1;
  EXPECT_EQ(UnpackBytes(good, other, &out, &new_key), 0);
}

TEST(V11Test, UnpackChecksEveryCrcBit) {
  const Bytes good = test::FromHex(kVectorPacket);
  for (int bit = 0; bit < 32; ++bit) {
    Bytes reply = good;
    // Walks the four CRC bytes at offsets 6 to 9: bit 13, for example, flips mask 0x20 in byte 7.
    reply[6 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    std::vector<uint8_t> out;
    int new_key = 0;
    EXPECT_EQ(UnpackBytes(reply, test::TestKey(), &out, &new_key), 0) << bit;
    EXPECT_EQ(new_key, 0);
  }
}

TEST(V11Test, UnpackIgnoresKeyFieldsAndReservedBytes) {
  Bytes reply = test::FromHex(kVectorPacket);
  // These are the cipher type, the two key id bytes and the two reserved bytes. Unpack works with
  // the key it is handed, not with the one the reply names.
  for (int i : {3, 4, 5, 10, 11}) reply[i] = 0xA5;
  std::vector<uint8_t> out;
  int new_key = 0;
  EXPECT_EQ(UnpackBytes(reply, test::TestKey(), &out, &new_key), 1);
}

TEST(V11Test, UncompressedReplyGetsAZeroByteAppended) {
  const SessionKey key = test::TestKey();
  const Bytes payload = test::FromText("plain reply bytes");
  Bytes reply = ReplyWithBody(0x00, payload, Crc32(payload.data(), payload.size()), key);
  std::vector<uint8_t> out;
  int new_key = 0;
  ASSERT_EQ(UnpackBytes(reply, key, &out, &new_key), 1);
  Bytes expected = payload;
  expected.push_back(0);
  EXPECT_EQ(out, expected);

  // An empty payload still needs one cipher block (all padding): it unpacks to one zero byte.
  Bytes empty_reply = ReplyWithBody(0x00, {}, 0, key);
  // The CRC passed above is 0, which is the CRC-32 of no bytes.
  ASSERT_EQ(empty_reply.size(), 28u);
  ASSERT_EQ(UnpackBytes(empty_reply, key, &out, &new_key), 1);
  EXPECT_EQ(out, Bytes({0}));
}

TEST(V11Test, ShortStreamIsCheckedOverTheDeclaredLength) {
  // A block declaring 8 bytes whose stream yields 3: the CRC covers "abc" and five zeros.
  const SessionKey key = test::TestKey();
  Bytes abc = test::FromText("abc");
  BorrowedBuffer abc_in(abc);
  CSimpleBuffer block;
  ASSERT_EQ(CompressBlock(abc_in.get(), &block), 1);
  Bytes body = test::ToBytes(block);
  // The block begins with its uncompressed length in big-endian order; this raises it from 3 to 8
  // while the stream still yields 3 bytes.
  PutBe32(body.data(), 8);
  const Bytes padded = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  std::vector<uint8_t> out;
  int new_key = 0;
  // The CRC of the three real bytes alone is refused.
  EXPECT_EQ(UnpackBytes(ReplyWithBody(0x01, body, Crc32(abc.data(), 3), key), key, &out, &new_key),
            0);
  ASSERT_EQ(
      UnpackBytes(ReplyWithBody(0x01, body, Crc32(padded.data(), 8), key), key, &out, &new_key), 1);
  // Eight declared bytes plus the appended zero byte.
  EXPECT_EQ(out.size(), 9u);
}

// Keeps the addresses of the two buffers instead of copies, so the test can tell that the codec
// passes on the caller's own objects.
class RecordingClient : public IHttpClient {
 public:
  int32_t Post(const char* url, const char* form_spec, const CSimpleBuffer& request_body,
               CSimpleBuffer* response_body, int32_t timeout_ms) override {
    url_ = url;
    // A std::string cannot be built from a null pointer, so a null form specification is recorded
    // as this text.
    form_ = form_spec == nullptr ? "(null)" : form_spec;
    request_ = &request_body;
    response_ = response_body;
    timeout_ = timeout_ms;
    return result_;
  }
  int32_t Cancel() override { return 0; }

  int32_t result_ = 1;
  std::string url_, form_;
  const CSimpleBuffer* request_ = nullptr;
  CSimpleBuffer* response_ = nullptr;
  int32_t timeout_ = 0;
};

TEST(V11Test, PostForwardsToTheStoredClient) {
  V11 codec;
  CSimpleBuffer request, response;
  EXPECT_EQ(codec.GetHttpClient(), nullptr);
  EXPECT_EQ(codec.Post("http://x/", nullptr, request, &response, 100), 0);

  RecordingClient client;
  codec.SetHttpClient(&client);
  EXPECT_EQ(codec.GetHttpClient(), &client);
  client.result_ = 1;
  EXPECT_EQ(codec.Post("http://host/path", "SuspiciousFileinfo", request, &response, 4321), 1);
  EXPECT_EQ(client.url_, "http://host/path");
  EXPECT_EQ(client.form_, "SuspiciousFileinfo");
  EXPECT_EQ(client.request_, &request);
  EXPECT_EQ(client.response_, &response);
  EXPECT_EQ(client.timeout_, 4321);
  client.result_ = 0;
  EXPECT_EQ(codec.Post("http://host/path", nullptr, request, &response, 1), 0);

  // The codec is given a pointer to a local object, and that object, declared after the codec, is
  // destroyed before it.
  codec.SetHttpClient(nullptr);
  EXPECT_EQ(codec.GetHttpClient(), nullptr);
}

// Runs PackFile over a file holding `content`; returns the container (empty on failure).
std::string ContainerOf(const test::TempDir& dir, const std::string& content, bool* ok) {
  std::string path = dir.Write("package.zip", content);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen(dir.File("package.zip.bin").c_str(), "wb");
  *ok = PackFile(in, out, test::TestKey(0x0102));
  std::fclose(in);
  // PackFile leaves both streams open. Closing the output flushes what stdio still buffers, so the
  // read below sees the whole container.
  std::fclose(out);
  return test::ReadFileBytes(dir.File("package.zip.bin"));
}

// 12 header bytes and one block of padding. The flags byte is 0 because the container is not
// compressed, and the CRC of no bytes is 0.
TEST(PackFileTest, ContainerOfAnEmptyFileIs28Bytes) {
  test::TempDir dir;
  bool ok = false;
  std::string container = ContainerOf(dir, "", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(container.size(), 28u);
  EXPECT_EQ(Bytes(container.begin(), container.begin() + 12),
            Bytes({12, 11, 0, 3, 0x01, 0x02, 0, 0, 0, 0, 0, 0}));
}

TEST(PackFileTest, ContainerHoldsTheWholeFileEnciphered) {
  test::TempDir dir;
  Bytes content = test::SampleBytes(10000, 5);
  bool ok = false;
  std::string container = ContainerOf(dir, std::string(content.begin(), content.end()), &ok);
  ASSERT_TRUE(ok);
  Bytes bytes(container.begin(), container.end());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), Bytes({12, 11, 0, 3, 0x01, 0x02}));
  // The CRC stands ahead of the cipher text but covers the whole plain file.
  EXPECT_EQ(GetBe32(bytes.data() + 6), Crc32(content.data(), content.size()));
  EXPECT_EQ(bytes[10], 0);
  EXPECT_EQ(bytes[11], 0);
  // The container reads back like an uncompressed version-11 reply.
  std::vector<uint8_t> out;
  int new_key = 0;
  ASSERT_EQ(UnpackBytes(bytes, test::TestKey(0x0102), &out, &new_key), 1);
  content.push_back(0);
  EXPECT_EQ(out, content);
}

TEST(PackFileTest, FailsWhenTheOutputCannotBeWritten) {
  test::TempDir dir;
  std::string path = dir.Write("package.zip", "data");
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* read_only = std::fopen(path.c_str(), "rb");
  // The output stream is open for reading only, so writing to it fails.
  EXPECT_FALSE(PackFile(in, read_only, test::TestKey()));
  std::fclose(in);
  std::fclose(read_only);

  in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen(dir.File("out.bin").c_str(), "wb");
  // Here the output is writable and the cipher type, 2, is what gets refused.
  EXPECT_FALSE(PackFile(in, out, test::TestKey(1, 2)));
  std::fclose(in);
  std::fclose(out);
}

// The container of bytes held in memory is the container of a file holding them, for sizes on
// both sides of the cipher block and of the 64 KiB pieces it is enciphered in.
TEST(PackFileTest, ContainerOfHeldBytesIsTheContainerOfTheirFile) {
  test::TempDir dir;
  // Padding adds a whole block when the size is a multiple of 16: 15 bytes give a container of 12
  // + 16 = 28 bytes, 16 bytes one of 12 + 32 = 44. The largest size makes four full pieces and a
  // rest of 37856 bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1024},
                      size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    SCOPED_TRACE(size);
    Bytes content = test::SampleBytes(size, 9);
    bool ok = false;
    std::string from_file = ContainerOf(dir, std::string(content.begin(), content.end()), &ok);
    ASSERT_TRUE(ok);
    std::FILE* out = std::fopen(dir.File("held.bin").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // This is the library's four-argument function, not the two-argument helper near the top. That
    // helper hides it from ordinary name lookup, so it is found through the namespace of its
    // argument types.
    EXPECT_TRUE(PackBytes(content.data(), content.size(), out, test::TestKey(0x0102)));
    std::fclose(out);
    EXPECT_EQ(test::ReadFileBytes(dir.File("held.bin")), from_file);
  }
  // An output that cannot be written and a refused cipher type fail.
  std::string path = dir.Write("some.bin", "data");
  std::FILE* read_only = std::fopen(path.c_str(), "rb");
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(PackBytes(data, sizeof data, read_only, test::TestKey()));
  std::fclose(read_only);
  std::FILE* out = std::fopen(dir.File("out.bin").c_str(), "wb");
  EXPECT_FALSE(PackBytes(data, sizeof data, out, test::TestKey(1, 2)));
  std::fclose(out);
}

}  // namespace
}  // namespace nimbix
