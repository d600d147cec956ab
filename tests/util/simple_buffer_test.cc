/*
 * Checks the two ways a buffer can hold memory: a block it allocates and owns, or one borrowed
 * from the host. The tests move between these states with Alloc, Attach and Free, then read the
 * pointer, size and borrowed flag. Host bytes are compared afterwards, because ending a loan must
 * not change them.
 */
#include "util/simple_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbix {
namespace {

void ExpectEmpty(const CSimpleBuffer& b) {
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.borrowed(), 0);
}

TEST(SimpleBuffer, StartsEmpty) {
  CSimpleBuffer b;
  ExpectEmpty(b);
}

TEST(SimpleBuffer, AllocOwnsAndZeroFillsOnRequest) {
  struct Case {
    uint32_t n;
    int zero_fill;
  };
  // The 7 shows that any nonzero flag asks for zero filling. With flag 0 the contents are left
  // unchecked, as they may hold anything.
  const Case cases[] = {{1, 1}, {16, 1}, {4096, 1}, {4096, 0}, {3, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    CSimpleBuffer b;
    uint8_t* p = b.Alloc(c.n, c.zero_fill);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.borrowed(), 0);
    if (c.zero_fill != 0) {
      EXPECT_EQ(std::vector<uint8_t>(p, p + c.n), std::vector<uint8_t>(c.n, 0));
    }
    std::memset(p, 0xAB, c.n);  // the whole block is writable
  }
}

TEST(SimpleBuffer, ReallocReplacesTheOwnedBlock) {
  CSimpleBuffer b;
  // Filling the first block with 0xFF makes stale bytes visible if its memory is reused without
  // being cleared.
  std::memset(b.Alloc(8, 0), 0xFF, 8);
  uint8_t* p = b.Alloc(32, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 32), std::vector<uint8_t>(32, 0));
}

TEST(SimpleBuffer, AttachBorrowsAndFreeLeavesTheBytesAlone) {
  uint8_t host[5] = {1, 2, 3, 4, 5};
  CSimpleBuffer b;
  b.Attach(host, sizeof host);
  EXPECT_EQ(b.data(), host);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.borrowed(), 1);
  b.Free();
  ExpectEmpty(b);
  const uint8_t expected[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(host, expected, sizeof host), 0);
}

TEST(SimpleBuffer, AllocOnABorrowingBufferDropsTheLoanOnly) {
  uint8_t host[4] = {9, 9, 9, 9};
  CSimpleBuffer b;
  b.Attach(host, sizeof host);
  uint8_t* p = b.Alloc(4, 1);
  ASSERT_NE(p, nullptr);
  // The host array has the requested size, yet it must not be reused: zero filling it would wipe
  // the 9s checked below.
  EXPECT_NE(p, host);
  EXPECT_EQ(b.borrowed(), 0);
  EXPECT_EQ(host[0], 9);
  EXPECT_EQ(host[3], 9);
}

TEST(SimpleBuffer, AttachOfNullStaysEmpty) {
  CSimpleBuffer b;
  b.Attach(nullptr, 12);
  ExpectEmpty(b);
}

TEST(SimpleBuffer, DestroyingABorrowingBufferKeepsTheBlock) {
  std::vector<uint8_t> host(64, 0x5A);
  {
    CSimpleBuffer b;
    b.Attach(host.data(), static_cast<uint32_t>(host.size()));
  }
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0x5A));
}

// A size of 0 does not by itself mean the empty state: the returned pointer is non-null here,
// whereas ExpectEmpty requires null.
TEST(SimpleBuffer, AllocOfZeroBytesGivesAnOwnedEmptyBlock) {
  CSimpleBuffer b;
  EXPECT_NE(b.Alloc(0, 1), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.borrowed(), 0);
}

}  // namespace
}  // namespace nimbix
