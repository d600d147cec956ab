// An ordered list of byte strings kept in one arena, so that a manifest with millions of
// short digest lines costs a few bytes per line rather than a heap string each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbix {

class ByteStringList {
 public:
  void Add(std::string_view bytes) {
    spans_.push_back(Span{bytes_.size(), bytes.size(), HeadOf(bytes)});
    bytes_.append(bytes.data(), bytes.size());
  }
  // Makes room for count strings of bytes bytes in all, so that a list filled to about that
  // size is not copied while it grows.
  void Reserve(size_t count, size_t bytes) {
    spans_.reserve(count);
    bytes_.reserve(bytes);
  }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].offset, spans_[i].length);
  }
  // Ascending byte-wise order of unsigned bytes, a prefix before the longer string;
  // duplicates are kept. Entry names share long prefixes ("res/drawable-xhdpi/..."), so a
  // radix sort looks at each common prefix once instead of in every comparison.
  void Sort() {
    if (spans_.size() < 2) return;
    SortState state;
    state.scratch.resize(spans_.size());
    state.counts.resize(kBuckets * kMaxLevels);
    SortRange(&state, spans_.data(), spans_.size(), 0, kMaxLevels);
  }

 private:
  // The first kHeadBytes bytes are also kept in the span, big-endian and zero-padded, so the
  // sort reads them without touching the arena: digest values are random and almost always
  // told apart within them.
  static constexpr size_t kHeadBytes = 8;
  struct Span {
    size_t offset;
    size_t length;
    uint64_t head;
  };
  static uint64_t HeadOf(std::string_view bytes) {
    uint64_t head = 0;
    for (size_t i = 0; i < kHeadBytes; ++i) {
      head <<= 8;
      if (i < bytes.size()) head |= static_cast<unsigned char>(bytes[i]);
    }
    return head;
  }
  // The byte at depth as 0..255, or -1 past the end (so a prefix sorts first).
  int At(const Span& s, size_t depth) const {
    if (depth >= s.length) return -1;
    if (depth < kHeadBytes)
      return static_cast<int>((s.head >> (8 * (kHeadBytes - 1 - depth))) & 0xff);
    return static_cast<unsigned char>(bytes_[s.offset + depth]);
  }
  // Compares from depth on (the bytes before it are equal).
  bool Less(const Span& a, const Span& b, size_t depth) const {
    // Different heads are already in order: at their first differing byte either both strings
    // have a byte, or the one that ended (a zero pad below a nonzero byte) is the prefix.
    if (depth < kHeadBytes && a.head != b.head) return a.head < b.head;
    std::string_view all(bytes_);
    return all.substr(a.offset + depth, a.length - depth) <
           all.substr(b.offset + depth, b.length - depth);
  }
  // Past this many nested partitions (only crafted names get there) the rest is sorted by
  // comparison, which keeps the stack small whatever the input.
  static constexpr int kMaxLevels = 48;

  // Most-significant-byte radix sort: each range is counted and distributed by its byte at
  // depth (257 buckets, an ended string first) without comparisons, which keeps the branches
  // predictable; small ranges are finished by insertion.
  static constexpr size_t kBuckets = 257;
  static constexpr size_t kInsertionBelow = 32;

  struct SortState {
    std::vector<Span> scratch;
    std::vector<size_t> counts;  // kBuckets per nesting level
  };

  void SortRange(SortState* state, Span* a, size_t n, size_t depth, int levels) {
    while (n > 1) {
      if (levels == 0) {
        std::sort(a, a + n,
                  [this, depth](const Span& x, const Span& y) { return Less(x, y, depth); });
        return;
      }
      if (n < kInsertionBelow) {
        for (size_t i = 1; i < n; ++i) {
          for (size_t j = i; j > 0 && Less(a[j], a[j - 1], depth); --j) std::swap(a[j], a[j - 1]);
        }
        return;
      }
      size_t* count = state->counts.data() + static_cast<size_t>(levels - 1) * kBuckets;
      std::fill(count, count + kBuckets, size_t{0});
      for (size_t i = 0; i < n; ++i) ++count[At(a[i], depth) + 1];
      if (count[0] == n) return;  // every string ended here: all equal
      size_t only = kBuckets;
      for (size_t b = 1; b < kBuckets; ++b) {
        if (count[b] == n) only = b;
      }
      if (only != kBuckets) {
        // The whole range shares this byte; skip the rest of its common prefix at once.
        ++depth;
        depth += CommonPrefix(a, n, depth);
        continue;
      }
      size_t start = 0;
      for (size_t b = 0; b < kBuckets; ++b) {
        size_t c = count[b];
        count[b] = start;
        start += c;
      }
      Span* out = state->scratch.data();
      for (size_t i = 0; i < n; ++i) out[count[At(a[i], depth) + 1]++] = a[i];
      std::copy(out, out + n, a);
      // count[b] is now the end of bucket b; bucket 0 holds equal (ended) strings.
      for (size_t b = 1; b < kBuckets; ++b) {
        size_t begin = count[b - 1];
        if (count[b] - begin > 1)
          SortRange(state, a + begin, count[b] - begin, depth + 1, levels - 1);
      }
      return;
    }
  }

  // Length of the prefix, from depth on, that every string of the range shares.
  size_t CommonPrefix(const Span* a, size_t n, size_t depth) const {
    if (a[0].length <= depth) return 0;
    const char* first = bytes_.data() + a[0].offset + depth;
    size_t common = a[0].length - depth;
    for (size_t i = 1; i < n && common > 0; ++i) {
      size_t available = a[i].length > depth ? a[i].length - depth : 0;
      size_t limit = std::min(common, available);
      const char* other = bytes_.data() + a[i].offset + depth;
      // Mostly the whole prefix matches; memcmp checks that faster than a byte loop.
      if (limit > 0 && std::memcmp(first, other, limit) == 0) {
        common = limit;
        continue;
      }
      common = static_cast<size_t>(std::mismatch(first, first + limit, other).first - first);
    }
    return common;
  }

  std::string bytes_;
  std::vector<Span> spans_;
};

}  // namespace nimbix
