// The session key a version-6 reply assigns lives on in the key store only: the buffers that
// carried it on the way through UnpackExchange are wiped before they go back to the heap. The
// global operators new and delete are replaced to look into every block freed while a test
// watches (they forward to the C heap, so every pairing stays consistent, also under ASan).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/compression.h"
#include "vproto/crc32.h"
#include "vproto/key_exchange.h"
#include "vproto_test_util.h"

#if defined(_WIN32)
// The C runtime's name for the usable size of a heap block.
static size_t malloc_usable_size(void* p) {
  return _msize(p);
}
#endif

namespace {

bool g_watching = false;
const uint8_t* g_secret = nullptr;
size_t g_secret_length = 0;
int g_blocks_holding_secret = 0;

void* Allocate(std::size_t n) {
  return std::malloc(n == 0 ? 1 : n);
}

void Release(void* p, std::size_t n) {
  if (g_watching && p != nullptr && n >= g_secret_length) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    if (std::search(bytes, bytes + n, g_secret, g_secret + g_secret_length) != bytes + n) {
      ++g_blocks_holding_secret;
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  Release(p, p != nullptr ? malloc_usable_size(p) : 0);
}
void operator delete[](void* p) noexcept {
  Release(p, p != nullptr ? malloc_usable_size(p) : 0);
}
void operator delete(void* p, std::size_t n) noexcept {
  Release(p, n);
}
void operator delete[](void* p, std::size_t n) noexcept {
  Release(p, n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p, p != nullptr ? malloc_usable_size(p) : 0);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p, p != nullptr ? malloc_usable_size(p) : 0);
}

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

const uint8_t kAssigned[16] = {0x5A, 0x17, 0xC3, 0x88, 0x0E, 0xF1, 0x62, 0x9D,
                               0x34, 0xAB, 0x7F, 0x01, 0xD6, 0x4B, 0xE8, 0x23};

// A version-6 reply under the exchange's fresh key assigning kAssigned, compressed or not.
Bytes AssigningReply(const KeyExchange& exchange, bool compressed) {
  Bytes data(kAssigned, kAssigned + 16);
  const Bytes message = test::SampleBytes(300, 4);
  data.insert(data.end(), message.begin(), message.end());
  Bytes body = data;
  if (compressed) {
    BorrowedBuffer in(data);
    CSimpleBuffer block;
    EXPECT_EQ(CompressBlock(in.get(), &block), 1);
    body = test::ToBytes(block);
  }
  BorrowedBuffer plain(body);
  CSimpleBuffer cipher;
  EXPECT_EQ(EncipherBuffer(exchange.key(), plain.get(), &cipher), 1);
  Bytes reply(16, 0);
  reply[0] = 16;
  reply[1] = 6;
  reply[3] = compressed ? 0x01 : 0x00;
  PutBe32(reply.data() + 4, Crc32(data.data(), data.size()));
  reply[11] = 16;
  PutBe16(reply.data() + 12, 0x0777);
  PutBe16(reply.data() + 14, 60);
  const Bytes c = test::ToBytes(cipher);
  reply.insert(reply.end(), c.begin(), c.end());
  return reply;
}

TEST(KeyWipeTest, BuffersThatCarriedTheAssignedKeyAreWiped) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    KeyStore store([] { return int64_t{1700000000}; });
    KeyWrapSettings wrap = {};
    KeyExchange exchange(0, store, wrap);
    ASSERT_TRUE(exchange.fresh());
    Bytes reply = AssigningReply(exchange, compressed);
    BorrowedBuffer in(reply);
    std::vector<uint8_t> out;
    out.reserve(1024);  // so that appending the message frees nothing of the caller's

    g_secret = kAssigned;
    g_secret_length = sizeof kAssigned;
    g_blocks_holding_secret = 0;
    g_watching = true;
    const int result = UnpackExchange(&exchange, in.get(), &out);
    g_watching = false;

    ASSERT_EQ(result, 1);
    EXPECT_EQ(g_blocks_holding_secret, 0);
    // The key did arrive: the slot holds it, confirmed.
    SessionKey key;
    bool fresh = true;
    ASSERT_EQ(store.GetKey(0, &key, &fresh), 1);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(key.key_id, 0x0777);
    EXPECT_EQ(std::memcmp(key.key, kAssigned, 16), 0);
  }
}

}  // namespace
}  // namespace nimbix
