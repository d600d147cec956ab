// Many threads compressing, enciphering and reversing both at once: each thread keeps its
// own deflate streams, the cipher contexts are shared out one per operation, and no result
// may mix with another thread's. Run under ThreadSanitizer in CI (label concurrency).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "vproto/v11.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::Bytes;

TEST(CodecConcurrencyTest, PackAndUnpackFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      SessionKey key = test::TestKey(static_cast<uint16_t>(0x100 + t));
      for (uint8_t& b : key.key) b = static_cast<uint8_t>(b * 7 + t);
      V11 codec;
      for (int i = 0; i < kRounds; ++i) {
        // Sizes on both sides of the small-stream limit, different in every thread.
        const size_t n = static_cast<size_t>((i * 131 + t * 17) % 4500);
        Bytes payload = test::SampleBytes(n, static_cast<uint32_t>(t * 1000 + i));
        CSimpleBuffer packet;
        std::vector<uint8_t> out;
        int new_key = 0;
        if (codec.Pack(payload.data(), static_cast<uint32_t>(n), key, &packet) != 1 ||
            codec.Unpack(packet, &out, key, &new_key) != 1 || out.size() != n + 1 ||
            !std::equal(payload.begin(), payload.end(), out.begin())) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace nimbix
