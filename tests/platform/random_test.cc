/*
 * Tests the random source through its output and through replacements installed in its place. The
 * replaced source is shared by the whole process, so the last test puts the default back before it
 * ends.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbix::platform {
namespace {

TEST(SecureRandom, FillsTheWholeBuffer) {
  for (size_t size : {size_t{1}, size_t{16}, size_t{32}, size_t{257}, size_t{1} << 20}) {
    std::vector<uint8_t> a(size, 0xAA), b(size, 0xAA);
    ASSERT_TRUE(SecureRandom(a.data(), a.size()));
    ASSERT_TRUE(SecureRandom(b.data(), b.size()));
    // Short buffers can be equal by chance, one time in 256 for a single byte, so contents are
    // compared only from 16 bytes up.
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
      // The last 16 bytes are written too, not only a first piece.
      EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](uint8_t v) { return v == 0xAA; }));
    }
  }
}

TEST(SecureRandom, BytesAreSpreadEvenly) {
  std::vector<uint8_t> bytes(1 << 20);
  ASSERT_TRUE(SecureRandom(bytes.data(), bytes.size()));
  size_t counts[256] = {};
  for (uint8_t v : bytes) ++counts[v];
  // 4096 expected per value; a broken generator is far outside +-15%.
  for (size_t count : counts) {
    // With 2^20 bytes the standard deviation of a count is about 64, so these bounds lie more than
    // nine deviations from 4096.
    EXPECT_GT(count, 3480u);
    EXPECT_LT(count, 4710u);
  }
}

TEST(SecureRandom, ArgumentsAndFailures) {
  EXPECT_TRUE(SecureRandom(nullptr, 0));
  EXPECT_FALSE(SecureRandom(nullptr, 16));

  RandomSource failing = [](void*, size_t) { return false; };
  // Each call returns the source it replaces; null stands for the default.
  EXPECT_EQ(SetRandomSourceForTesting(failing), nullptr);
  uint8_t key[16];
  EXPECT_FALSE(SecureRandom(key, sizeof key));
  RandomSource counting = [](void* buffer, size_t n) {
    std::memset(buffer, 7, n);
    return true;
  };
  EXPECT_EQ(SetRandomSourceForTesting(counting), failing);
  ASSERT_TRUE(SecureRandom(key, sizeof key));
  // The last byte shows that the replacement was given the full length.
  EXPECT_EQ(key[15], 7);
  EXPECT_EQ(SetRandomSourceForTesting(nullptr), counting);
  EXPECT_TRUE(SecureRandom(key, sizeof key));
}

}  // namespace
}  // namespace nimbix::platform
