/*
 * Exercises a growing in-memory file through its write position, length, capacity and storage
 * pointer. Writes advance the position and enlarge the storage by whole steps when the end no
 * longer fits; the tests then check what Reset, Rewind, Close and a refused write do to those four
 * values. The last test lends the storage to a CSimpleBuffer, where the file stays the owner and
 * has to outlive the loan.
 */
#include "util/mem_buf_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/simple_buffer.h"

namespace nimbix {
namespace {

// Values advance by 7 modulo 256 and repeat only after 256 bytes, so a lost or shifted piece shows
// up in a comparison unless the shift is a multiple of 256.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Copies length() bytes, not position() bytes: after a Rewind the position can lie well before the
// end of the content.
std::vector<uint8_t> Content(const CMemBufFile& f) {
  return std::vector<uint8_t>(f.data(), f.data() + f.length());
}

TEST(MemBufFile, StartsEmptyWithStep1024) {
  CMemBufFile f;
  EXPECT_EQ(f.grow_step(), 1024u);
  EXPECT_EQ(f.position(), 0u);
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.length(), 0u);
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.owns_data(), 1);
}

TEST(MemBufFile, GrowsAdditivelyInWholeSteps) {
  struct Case {
    uint32_t step;
    std::vector<size_t> writes;
    uint32_t capacity;
    uint32_t length;
  };
  // Capacity is the smallest number of whole steps that holds the end of the data. With step 4096,
  // the write of 100 takes one step, the empty write changes nothing, and 4000 more ends at 4100,
  // which needs a second step: 8192.
  const Case cases[] = {
      {1024, {0}, 0, 0},  // nothing allocated
      {1024, {1}, 1024, 1},
      {1024, {1024}, 1024, 1024},  // exact fit, no extra step
      {1024, {1025}, 2048, 1025},
      {1024, {600, 600}, 2048, 1200},
      {1024, {1024, 1}, 2048, 1025},
      {4096, {5000}, 8192, 5000},
      {4096, {100, 0, 4000}, 8192, 4100},
      {1000, {3500}, 4000, 3500},  // additive: 4 steps, not doubling to 4096 or 8000
      {1, {7, 2}, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " first write " << c.writes[0]);
    CMemBufFile f;
    f.SetGrowStep(c.step);
    std::vector<uint8_t> expected;
    for (size_t n : c.writes) {
      // Seeding with the bytes written so far makes the second chunk of 600 start at 600 mod 256 =
      // 88 instead of 0, so a write that landed at the front again would be noticed.
      std::vector<uint8_t> chunk = Pattern(n, static_cast<uint8_t>(expected.size()));
      ASSERT_EQ(f.Write(chunk.data(), n), 1);
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(f.capacity(), c.capacity);
    EXPECT_EQ(f.length(), c.length);
    EXPECT_EQ(f.position(), c.length);
    if (c.capacity == 0) {
      EXPECT_EQ(f.data(), nullptr);
    } else {
      EXPECT_EQ(Content(f), expected);  // content survives every realloc
    }
  }
}

TEST(MemBufFile, ResetEmptiesRewindKeepsTheLength) {
  const std::vector<uint8_t> old_content = Pattern(100, 1);
  const std::vector<uint8_t> ten = Pattern(10, 200);
  struct Case {
    const char* op;
    int result;
    uint32_t length_after_write;
  };
  // Both calls move the position to 0, but only Reset clears the length. After the 10-byte write
  // the length is the larger of the old length and the new position: 10 after Reset, 100 after
  // Rewind. The return values differ too, 1 against 0.
  const Case cases[] = {{"Reset", 1, 10}, {"Rewind", 0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    CMemBufFile f;
    ASSERT_EQ(f.Write(old_content.data(), old_content.size()), 1);
    const uint8_t* storage = f.data();
    const int result = std::string(c.op) == "Reset" ? f.Reset() : f.Rewind();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(f.position(), 0u);
    EXPECT_EQ(f.capacity(), 1024u);  // storage kept for reuse
    ASSERT_EQ(f.Write(ten.data(), ten.size()), 1);
    EXPECT_EQ(f.data(), storage);  // nothing reallocated
    EXPECT_EQ(f.position(), 10u);
    ASSERT_EQ(f.length(), c.length_after_write);
    std::vector<uint8_t> expected = ten;
    if (c.length_after_write == 100) {  // the old tail stays counted behind the new front
      expected.insert(expected.end(), old_content.begin() + 10, old_content.end());
    }
    EXPECT_EQ(Content(f), expected);
  }
}

TEST(MemBufFile, FailedWriteLeavesTheFileUnchanged) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  const std::vector<uint8_t> small = Pattern(16, 3);
  struct Case {
    const char* what;
    uint32_t step_before;    // step for the first, successful write of 10 bytes
    uint32_t step_after;     // step for the failing write
    uint64_t failing_write;  // byte count of the failing write (never read: it fails first)
  };
  // Each row breaks a different sum. 10 + (4 GiB - 10) is exactly 2^32, one more than 32 bits
  // hold; 4 GiB cut to 32 bits would look like an empty write; with a 64-bit size_t, 10 plus the
  // maximum wraps to 9 and would seem to fit. In the last two rows the end, 20, exceeds the
  // capacity of 16, and a step of 0xFFFFFFF8 overflows while a step of 0 can never reach it.
  const Case cases[] = {
      {"end just past 4 GiB", 1024, 1024, k4G - 10},
      {"count of exactly 4 GiB", 1024, 1024, k4G},
      {"count beyond 32 bits", 1024, 1024, std::numeric_limits<size_t>::max()},
      {"grown capacity past 32 bits", 16, 0xFFFFFFF8u, 10},
      {"growth with a step of 0", 16, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemBufFile f;
    f.SetGrowStep(c.step_before);
    ASSERT_EQ(f.Write(small.data(), 10), 1);
    const uint8_t* data = f.data();
    const uint32_t capacity = f.capacity();
    f.SetGrowStep(c.step_after);
    EXPECT_EQ(f.Write(small.data(), static_cast<size_t>(c.failing_write)), 0);
    EXPECT_EQ(f.data(), data);
    EXPECT_EQ(f.capacity(), capacity);
    EXPECT_EQ(f.position(), 10u);
    EXPECT_EQ(f.length(), 10u);
    EXPECT_EQ(Content(f), std::vector<uint8_t>(small.begin(), small.begin() + 10));
  }
}

TEST(MemBufFile, StepOfZeroStillWritesWithinTheCapacity) {
  CMemBufFile f;
  ASSERT_EQ(f.Write("abc", 3), 1);
  // The step matters only when storage must grow. Here the end is 3 + 4 = 7, inside the 1024 bytes
  // already held, so even a step of 0 does no harm.
  f.SetGrowStep(0);
  EXPECT_EQ(f.Write("defg", 4), 1);
  EXPECT_EQ(f.length(), 7u);
  EXPECT_EQ(f.capacity(), 1024u);
}

TEST(MemBufFile, CloseFreesAndTheFileCanBeWrittenAgain) {
  CMemBufFile f;
  f.SetGrowStep(64);
  ASSERT_EQ(f.Write("0123456789", 10), 1);
  f.Close();
  EXPECT_EQ(f.data(), nullptr);
  EXPECT_EQ(f.position(), 0u);
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.length(), 0u);
  // The step is a setting, not content, so it survives Close and the next write allocates 64 bytes
  // instead of the default 1024.
  EXPECT_EQ(f.grow_step(), 64u);
  ASSERT_EQ(f.Write("xy", 2), 1);
  EXPECT_EQ(f.capacity(), 64u);
  EXPECT_EQ(Content(f), (std::vector<uint8_t>{'x', 'y'}));
}

// The HTTP client lends its response body: the caller's buffer borrows the file's storage, so
// releasing the buffer must leave the storage to the file (a double free shows under ASan).
TEST(MemBufFile, BufferBorrowingTheStorageNeverFreesIt) {
  CMemBufFile f;
  f.SetGrowStep(4096);
  const std::vector<uint8_t> body = Pattern(5000, 11);
  ASSERT_EQ(f.Write(body.data(), body.size()), 1);
  {
    CSimpleBuffer response;
    response.Free();
    // The loan covers the 5000 bytes of content, not the 8192 of capacity. Nothing may be written
    // to the file while it lasts, since growth could move the storage and leave the borrowed
    // pointer dangling.
    response.Attach(f.data(), f.length());
    EXPECT_EQ(response.borrowed(), 1);
    EXPECT_EQ(std::vector<uint8_t>(response.data(), response.data() + response.size()), body);
  }
  EXPECT_EQ(Content(f), body);
}

}  // namespace
}  // namespace nimbix
