// Checksum and compressed blocks.
#include "vproto/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "vproto/big_endian.h"
#include "vproto/crc32.h"
#include "vproto_test_util.h"

namespace nimbix {
namespace {

using test::BorrowedBuffer;
using test::Bytes;

// The empty text gives 0 because the register starts at all ones and is inverted at the end, with
// no byte in between to change it. 0xCBF43926 for "123456789" is the usual check value of CRC-32,
// so another polynomial or bit order fails here.
TEST(Crc32Test, KnownValues) {
  const struct {
    std::string text;
    uint32_t crc;
  } kCases[] = {
      {"", 0},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : kCases) {
    Bytes b = test::FromText(c.text);
    EXPECT_EQ(Crc32(b.data(), b.size()), c.crc) << c.text;
  }
}

TEST(Crc32Test, UpdateWorksOnTheBareRegisterInPieces) {
  Bytes b = test::SampleBytes(5000);
  // Splits 0 and 5000 leave one of the two calls without bytes, 1 and 4999 put a single byte on
  // one side, and 1024 cuts at a round size.
  for (size_t split : {size_t{0}, size_t{1}, size_t{1024}, size_t{4999}, size_t{5000}}) {
    // Crc32Update neither sets the start value nor inverts the result, so the caller supplies all
    // ones here and applies the ~ itself below. That is what lets the register be carried from one
    // piece to the next.
    uint32_t running = 0xFFFFFFFFu;
    running = Crc32Update(running, b.data(), split);
    running = Crc32Update(running, b.data() + split, b.size() - split);
    EXPECT_EQ(~running, Crc32(b.data(), b.size())) << split;
  }
  // Without bytes the register does not move (so an empty stream ends at ~0xFFFFFFFF == 0).
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(CompressBlockTest, BlockIsLengthThenZlibStream) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
    Bytes payload = test::SampleBytes(n);
    BorrowedBuffer source(payload);
    CSimpleBuffer block;
    ASSERT_EQ(CompressBlock(source.get(), &block), 1) << n;
    ASSERT_GT(block.size(), 4u);
    EXPECT_EQ(GetBe32(block.data()), n);
    // The stream behind the length is a plain zlib stream of the payload.
    Bytes plain(n + 1);
    // uncompress reads the room from produced and writes the real length back. The room is n + 1,
    // so a stream one byte too long shows as a size difference instead of Z_BUF_ERROR, and n == 0
    // still has a valid output pointer.
    uLongf produced = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &produced, block.data() + 4, block.size() - 4), Z_OK);
    plain.resize(produced);
    EXPECT_EQ(plain, payload);
  }
}

TEST(CompressBlockTest, EveryBlockOfAThreadIsTheBytesCompressGives) {
  // One deflate stream serves all blocks of a thread; a block that did not fit its room must
  // not leak state into the next one.
  const size_t kSizes[] = {1, 300, 0, 70000, 5, 300, 1 << 20, 17};
  // These 16 bytes serve twice: as a non-null input pointer for compress when the payload is
  // empty, and as an output room that is far too small for CompressInto.
  Bytes scratch(16);
  size_t unused = 0;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t n : kSizes) {
      // The first round uses sample data, the second a run of one byte value, the size cut to
      // eight bits: 300 gives 44, and 1 << 20 gives 0.
      Bytes payload = round == 0 ? test::SampleBytes(n) : Bytes(n, static_cast<uint8_t>(n));
      // compressBound is the upper limit for this input, so compress cannot run out of room, and
      // expected is then cut to the length really written.
      Bytes expected(compressBound(n));
      uLongf expected_length = expected.size();
      const Bytef* in = payload.empty() ? scratch.data() : payload.data();
      ASSERT_EQ(compress(expected.data(), &expected_length, in, n), Z_OK);
      expected.resize(expected_length);

      BorrowedBuffer source(payload);
      CSimpleBuffer block;
      ASSERT_EQ(CompressBlock(source.get(), &block), 1) << n;
      EXPECT_EQ(Bytes(block.data() + 4, block.data() + block.size()), expected) << n;
      // Only 70000 and 1 << 20 get here. Deflate shrinks data by a factor of about 1032 at best,
      // so even a run of 70000 equal bytes needs more than 16 bytes and the call must fail. Short
      // runs could fit, which is why they are left out. The sizes that follow in the list then
      // show whether the failed call left anything behind.
      if (n > 1000) {
        EXPECT_FALSE(CompressInto(payload.data(), n, scratch.data(), scratch.size(), &unused));
      }
    }
  }
}

TEST(CompressBlockTest, MatchesPythonZlib) {
  // make_vectors.sh: struct.pack('>I', len(payload)) + zlib.compress(payload).
  Bytes payload = test::FromText(
      "Nimbix packet vector: the quick brown fox jumps over the lazy dog, twice: the quick "
      "brown fox jumps over the lazy dog.");
  // Comparing byte for byte also fixes the compression settings, since another level may give a
  // valid but different stream. A zlib build that picks other matches would fail here while the
  // comparisons with compress() in the same process still pass.
  const Bytes expected = test::FromHex(
      "00000076789cf3cbcc4dcaac5028484cce4e2d51284b4d2ec92fb25228c94855282ccd4cce56482aca2fcf53"
      "48cbaf50c82acd2d2856c82f4b2d024be72456552aa4e4a7eb2894946726a792a4470f000c862aef");
  BorrowedBuffer source(payload);
  CSimpleBuffer block;
  ASSERT_EQ(CompressBlock(source.get(), &block), 1);
  EXPECT_EQ(test::ToBytes(block), expected);
  // The checksum is taken over the payload before compression, not over the block.
  EXPECT_EQ(Crc32(payload.data(), payload.size()), 0x975BB7C8u);
}

// No input still makes a complete zlib stream, so the block is 12 bytes long: four for the length
// and eight for the stream.
TEST(CompressBlockTest, EmptyPayloadGivesZeroLengthAndEmptyStream) {
  Bytes nothing;
  BorrowedBuffer source(nothing);
  CSimpleBuffer block;
  ASSERT_EQ(CompressBlock(source.get(), &block), 1);
  // Python: struct.pack('>I', 0) + zlib.compress(b'') (make_vectors.sh).
  EXPECT_EQ(test::ToBytes(block), test::FromHex("00000000789c030000000001"));
}

TEST(CompressBlockTest, ReplacesWhatTheOutputHeld) {
  Bytes payload = test::SampleBytes(300);
  BorrowedBuffer source(payload);
  CSimpleBuffer block;
  ASSERT_NE(block.Alloc(5000, 1), nullptr);
  ASSERT_EQ(CompressBlock(source.get(), &block), 1);
  // 300 bytes compress to far less than 5000, so a larger size would mean that the old content was
  // kept or appended to.
  EXPECT_LT(block.size(), 5000u);
  EXPECT_EQ(block.borrowed(), 0);
}

TEST(CompressBlockTest, SizesAroundTheSmallStreamLimitInflateBack) {
  // Small inputs go through a stream of their own, larger ones through the default one; the
  // limit lies near 2 KiB. Every size on either side, interleaved on one thread, must give a
  // stream with the default header that inflates to the payload and ends where the block ends.
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 40; ++n) sizes.push_back(n);
  for (size_t n = 2000; n <= 2100; ++n) sizes.push_back(n);
  for (size_t n : {size_t{200}, size_t{1024}, size_t{4095}, size_t{70000}, size_t{300}})
    sizes.push_back(n);
  // Data alternates by position, not by size: even positions get sample bytes, odd ones a run of
  // one letter. Size 2000 stands at position 41 and is a run of 'c' (2000 % 3 == 2), while 2001 at
  // position 42 is sample data.
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t n = sizes[i];
    Bytes payload = i % 2 == 0 ? test::SampleBytes(n, static_cast<uint32_t>(n))
                               : Bytes(n, static_cast<uint8_t>('a' + n % 3));
    BorrowedBuffer source(payload);
    CSimpleBuffer block;
    ASSERT_EQ(CompressBlock(source.get(), &block), 1) << n;
    // Also guards the reads of bytes 4 and 5 below.
    ASSERT_GT(block.size(), 6u) << n;
    EXPECT_EQ(GetBe32(block.data()), n);
    EXPECT_EQ(block.data()[4], 0x78) << n;
    EXPECT_EQ(block.data()[5], 0x9c) << n;
    Bytes plain(n + 1);
    // inflate is driven directly because avail_in then tells whether bytes are left behind the end
    // of the stream. The checks up to inflateEnd are EXPECTs, since a failing ASSERT would return
    // and leak the inflate state.
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = block.data() + 4;
    zs.avail_in = static_cast<uInt>(block.size() - 4);
    zs.next_out = plain.data();
    zs.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << n;
    EXPECT_EQ(zs.avail_in, 0u) << n;
    plain.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(plain, payload) << n;
  }
}

// Builds a block declaring `declared` bytes in front of the zlib stream of `content`.
Bytes BlockOf(uint32_t declared, const Bytes& content) {
  // Room for the worst case behind the four length bytes, cut to the real length after compress.
  // The declared length is written as given and need not match the content, which is how the tests
  // below make contradictory blocks.
  Bytes block(4 + compressBound(content.size()));
  uLongf length = block.size() - 4;
  compress(block.data() + 4, &length, content.data(), content.size());
  block.resize(4 + length);
  PutBe32(block.data(), declared);
  return block;
}

TEST(ExpandBlockTest, RoundTripsAndAppendsOneZeroByte) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{300000}}) {
    Bytes payload = test::SampleBytes(n, 7);
    BorrowedBuffer source(payload);
    CSimpleBuffer block;
    ASSERT_EQ(CompressBlock(source.get(), &block), 1);
    // The three old bytes must be gone afterwards: the output is replaced, not appended to.
    std::vector<uint8_t> out = {9, 9, 9};
    ASSERT_EQ(ExpandBlock(block, &out), 1) << n;
    ASSERT_EQ(out.size(), n + 1);
    EXPECT_EQ(out.back(), 0);
    out.pop_back();
    EXPECT_EQ(out, payload);
  }
}

TEST(ExpandBlockTest, RefusesMalformedBlocks) {
  const Bytes abc = test::FromText("abc");
  Bytes damaged = BlockOf(3, abc);
  // Bytes 0 to 3 are the length and 4 and 5 the zlib header, so byte 6 is the first one of the
  // compressed data.
  damaged[6] ^= 0x55;
  Bytes truncated = BlockOf(3, abc);
  // Takes away the four checksum bytes that end a zlib stream and one byte of the data before
  // them.
  truncated.resize(truncated.size() - 5);
  const struct {
    const char* name;
    Bytes block;
  } kCases[] = {
      {"empty", {}},
      {"length only", {0, 0, 0, 0}},
      {"longer than declared", BlockOf(2, abc)},
      {"content with declared 0", BlockOf(0, abc)},
      {"damaged stream", damaged},
      {"truncated stream", truncated},
      {"not zlib", {0, 0, 0, 3, 'a', 'b', 'c'}},
  };
  for (const auto& c : kCases) {
    Bytes copy = c.block;
    BorrowedBuffer source(copy);
    std::vector<uint8_t> out;
    EXPECT_EQ(ExpandBlock(source.get(), &out), 0) << c.name;
  }
}

TEST(ExpandBlockTest, ShorterStreamLeavesZerosUpToTheDeclaredLength) {
  Bytes block = BlockOf(10, test::FromText("abc"));
  BorrowedBuffer source(block);
  // Longer than the result and filled with 0xEE, so that a stale byte shows. The result has 11
  // bytes: ten declared plus the appended zero.
  std::vector<uint8_t> out(20, 0xEE);
  ASSERT_EQ(ExpandBlock(source.get(), &out), 1);
  EXPECT_EQ(out, Bytes({'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ExpandBlockTest, DeclaredLengthLimit) {
  const Bytes abc = test::FromText("abc");
  // One byte over the limit is refused before anything is allocated.
  Bytes over = BlockOf(kMaxExpandedLength + 1, abc);
  BorrowedBuffer over_source(over);
  std::vector<uint8_t> out;
  EXPECT_EQ(ExpandBlock(over_source.get(), &out), 0);
  // A vector that had been sized and then cleared would keep its capacity, so 0 shows that the
  // length was refused first. For 0xFFFFFFFF below, adding the one extra byte in 32 bits would
  // wrap to 0, so the limit has to be tested before that sum.
  EXPECT_EQ(out.capacity(), 0u);
  Bytes largest = BlockOf(0xFFFFFFFFu, abc);
  BorrowedBuffer largest_source(largest);
  EXPECT_EQ(ExpandBlock(largest_source.get(), &out), 0);
  EXPECT_EQ(out.capacity(), 0u);

  // Exactly the limit is attempted (and here succeeds: the stream is shorter).
  Bytes limit = BlockOf(kMaxExpandedLength, abc);
  BorrowedBuffer limit_source(limit);
  ASSERT_EQ(ExpandBlock(limit_source.get(), &out), 1);
  ASSERT_EQ(out.size(), size_t{kMaxExpandedLength} + 1);
  EXPECT_EQ(out[2], 'c');
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out.back(), 0);
}

}  // namespace
}  // namespace nimbix
