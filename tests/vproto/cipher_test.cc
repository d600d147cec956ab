// The packet cipher: AES-128-ECB with PKCS#7 padding under cipher type 3.
#include "vproto/cipher.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>

#include "support/temp_dir.h"
#include "vproto/crc32.h"
#include "vproto/v11.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

TEST(CipherTest, CipherTextLengths) {
  const struct {
    size_t plain;
    size_t cipher;
  } kCases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}, {1008, 1024}};
  const SessionKey key = test::TestKey();
  for (const auto& c : kCases) {
    Bytes plain = test::SampleBytes(c.plain);
    BorrowedBuffer in(plain);
    CSimpleBuffer cipher;
    ASSERT_EQ(EncipherBuffer(key, in.get(), &cipher), 1) << c.plain;
    EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
    CSimpleBuffer back;
    ASSERT_EQ(DecipherBuffer(key, cipher, &back), 1) << c.plain;
    EXPECT_EQ(test::ToBytes(back), plain) << c.plain;
  }
}

TEST(CipherTest, KeysAndDirectionsChangeFromCallToCall) {
  // Cipher contexts are kept and reused: each call must take its own key, direction and
  // padding, whatever the call before it left behind. Each result is checked against
  // OpenSSL through a context of its own.
  SessionKey all[3];
  for (int k = 0; k < 3; ++k) {
    all[k] = test::TestKey(static_cast<uint16_t>(k + 1));
    for (size_t i = 0; i < sizeof all[k].key; ++i) all[k].key[i] ^= static_cast<uint8_t>(k * 0x5B);
  }
  for (int round = 0; round < 12; ++round) {
    const SessionKey& key = all[round % 3];
    Bytes plain = test::SampleBytes(static_cast<size_t>(round * 23), round + 1);
    Bytes expected(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.key, nullptr), 1);
    ASSERT_EQ(
        EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size())),
        1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &f), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(n + f));

    BorrowedBuffer in(plain);
    CSimpleBuffer cipher;
    ASSERT_EQ(EncipherBuffer(key, in.get(), &cipher), 1) << round;
    EXPECT_EQ(test::ToBytes(cipher), expected) << round;
    CSimpleBuffer back;
    ASSERT_EQ(DecipherBuffer(key, cipher, &back), 1) << round;
    EXPECT_EQ(test::ToBytes(back), plain) << round;
    // Under the wrong key the padding check fails (or the bytes differ); the next call must
    // not inherit anything from the failure.
    CSimpleBuffer wrong;
    if (DecipherBuffer(all[(round + 1) % 3], cipher, &wrong) == 1) {
      EXPECT_NE(test::ToBytes(wrong), plain) << round;
    }
  }
}

TEST(CipherTest, MatchesOpenSslCommandLine) {
  // make_vectors.sh: openssl enc -aes-128-ecb -K 000102..0f -nosalt over the bytes 00..0f.
  const Bytes expected =
      test::FromHex("0a940bb5416ef045f1c39458c653ea5a954f64f2e4e86e9eee82d20216684899");
  const SessionKey key = test::TestKey();
  Bytes plain(key.key, key.key + 16);
  BorrowedBuffer in(plain);
  CSimpleBuffer cipher;
  ASSERT_EQ(EncipherBuffer(key, in.get(), &cipher), 1);
  EXPECT_EQ(test::ToBytes(cipher), expected);
  Bytes copy = expected;
  BorrowedBuffer cipher_in(copy);
  CSimpleBuffer back;
  ASSERT_EQ(DecipherBuffer(key, cipher_in.get(), &back), 1);
  EXPECT_EQ(test::ToBytes(back), plain);
}

TEST(CipherTest, DecipherRefusesBadInput) {
  const SessionKey key = test::TestKey();
  Bytes good = test::FromHex("0a940bb5416ef045f1c39458c653ea5a954f64f2e4e86e9eee82d20216684899");
  Bytes wrong_key_holder = good;
  const struct {
    const char* name;
    Bytes cipher;
  } kCases[] = {
      {"empty", {}},
      {"17 bytes", Bytes(17, 0x41)},
      {"one block short of a block", Bytes(good.begin(), good.begin() + 31)},
      // make_vectors.sh: plain block ending in 0x11, enciphered without padding.
      {"invalid padding", test::FromHex("1a2d94b3111ca5f8bdc2c84dcc29ec47")},
      // Without its padding block the last block ends in 0x0f over non-matching bytes.
      {"padding block cut off", Bytes(good.begin(), good.begin() + 16)},
  };
  for (const auto& c : kCases) {
    Bytes copy = c.cipher;
    BorrowedBuffer in(copy);
    CSimpleBuffer out;
    ASSERT_NE(out.Alloc(8, 1), nullptr) << c.name;
    EXPECT_EQ(DecipherBuffer(key, in.get(), &out), 0) << c.name;
    EXPECT_EQ(out.data(), nullptr) << c.name;
  }
}

// The library shares the host's OpenSSL and runs on the host's threads: a reply that fails to
// decipher must not leave its error on the thread's error queue, where the host's own checks
// (SSL_get_error, ERR_get_error) would find it. Errors the host raised before stay.
TEST(CipherTest, FailuresLeaveTheOpenSslErrorQueueAsTheyFoundIt) {
  const SessionKey key = test::TestKey();
  SessionKey other = key;
  other.key[0] ^= 1;
  // make_vectors.sh: 00..0f under key 00..0f; under another key its padding is invalid.
  Bytes good = test::FromHex("0a940bb5416ef045f1c39458c653ea5a954f64f2e4e86e9eee82d20216684899");
  Bytes bad_padding = test::FromHex("1a2d94b3111ca5f8bdc2c84dcc29ec47");
  Bytes reply = {12, 11, 0x01, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  reply.insert(reply.end(), good.begin(), good.end());

  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long host_error = ERR_peek_last_error();
  ASSERT_NE(host_error, 0u);

  BorrowedBuffer bad_in(bad_padding);
  CSimpleBuffer out;
  EXPECT_EQ(DecipherBuffer(key, bad_in.get(), &out), 0);
  BorrowedBuffer good_in(good);
  EXPECT_EQ(DecipherBuffer(other, good_in.get(), &out), 0);
  BorrowedBuffer reply_in(reply);
  std::vector<uint8_t> payload;
  int new_key = 0;
  EXPECT_EQ(V11().Unpack(reply_in.get(), &payload, other, &new_key), 0);
  // Successful operations leave nothing either.
  EXPECT_EQ(DecipherBuffer(key, good_in.get(), &out), 1);
  EXPECT_EQ(EncipherBuffer(key, good_in.get(), &out), 1);

  EXPECT_EQ(ERR_get_error(), host_error);
  const unsigned long left = ERR_get_error();
  EXPECT_EQ(left, 0u) << "left on the queue: " << ERR_error_string(left, nullptr);

  // From an empty queue too.
  ERR_clear_error();
  EXPECT_EQ(DecipherBuffer(key, bad_in.get(), &out), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  ERR_clear_error();
}

TEST(CipherTest, RefusedCipherTypeTouchesNothing) {
  const SessionKey key = test::TestKey(1, 2);
  Bytes plain = test::SampleBytes(40);
  BorrowedBuffer in(plain);
  CSimpleBuffer out;
  uint8_t* held = out.Alloc(4, 0);
  std::memcpy(held, "keep", 4);
  EXPECT_EQ(EncipherBuffer(key, in.get(), &out), 0);
  EXPECT_EQ(out.data(), held);
  EXPECT_EQ(DecipherBuffer(key, in.get(), &out), 0);
  EXPECT_EQ(out.data(), held);
  EXPECT_EQ(std::memcmp(out.data(), "keep", 4), 0);

  test::TempDir dir;
  std::string path = dir.Write("plain", "some file bytes");
  std::FILE* file_in = std::fopen(path.c_str(), "rb");
  std::FILE* file_out = std::fopen(dir.File("out").c_str(), "wb");
  uint32_t crc = 77;
  EXPECT_FALSE(EncipherFileStream(key, file_in, file_out, &crc));
  EXPECT_EQ(crc, 77u);
  std::fclose(file_in);
  std::fclose(file_out);
  EXPECT_EQ(test::ReadFileBytes(dir.File("out")), "");
}

// Enciphers the file with the stream and returns its output; *crc receives the CRC.
std::string EncipherFile(const std::string& path, const std::string& out_path, uint32_t* crc,
                         bool* ok) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  *ok = EncipherFileStream(test::TestKey(), in, out, crc);
  std::fclose(in);
  std::fclose(out);
  return test::ReadFileBytes(out_path);
}

TEST(CipherTest, FileStreamIsOneCipherStream) {
  test::TempDir dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}}) {
    Bytes plain = test::SampleBytes(n, 3);
    std::string path = dir.Write("plain", std::string(plain.begin(), plain.end()));
    uint32_t crc = 1;
    bool ok = false;
    std::string written = EncipherFile(path, dir.File("cipher"), &crc, &ok);
    ASSERT_TRUE(ok) << n;
    EXPECT_EQ(crc, Crc32(plain.data(), plain.size())) << n;
    // The stream equals the one-call cipher of the whole file.
    BorrowedBuffer in(plain);
    CSimpleBuffer whole;
    ASSERT_EQ(EncipherBuffer(test::TestKey(), in.get(), &whole), 1);
    EXPECT_EQ(Bytes(written.begin(), written.end()), test::ToBytes(whole)) << n;
  }
}

TEST(CipherTest, EmptyFileStreamWritesOneBlockAndCrcZero) {
  test::TempDir dir;
  std::string path = dir.Write("empty", "");
  uint32_t crc = 1;
  bool ok = false;
  std::string written = EncipherFile(path, dir.File("cipher"), &crc, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written.size(), 16u);
  EXPECT_EQ(crc, 0u);
  // Without a CRC pointer the stream is the same.
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = std::fopen(dir.File("again").c_str(), "wb");
  EXPECT_TRUE(EncipherFileStream(test::TestKey(), in, out, nullptr));
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(test::ReadFileBytes(dir.File("again")), written);
}

TEST(CipherTest, FileStreamFailsOnReadAndWriteErrors) {
  test::TempDir dir;
  std::string path = dir.Write("plain", std::string(3000, 'x'));
  // Reading from a stream opened only for writing sets its error indicator (the Windows C
  // runtime takes it for the end of the stream instead).
#if !defined(_WIN32)
  std::FILE* write_only = std::fopen(dir.File("w").c_str(), "wb");
  std::FILE* out = std::fopen(dir.File("out").c_str(), "wb");
  EXPECT_FALSE(EncipherFileStream(test::TestKey(), write_only, out, nullptr));
  std::fclose(write_only);
  std::fclose(out);
#endif
  // Writing to a stream opened only for reading fails.
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* read_only = std::fopen(path.c_str(), "rb");
  EXPECT_FALSE(EncipherFileStream(test::TestKey(), in, read_only, nullptr));
  std::fclose(in);
  std::fclose(read_only);
}

}  // namespace
}  // namespace nimbix
