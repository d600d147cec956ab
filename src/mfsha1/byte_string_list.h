// An ordered list of byte strings kept in one arena, so that a manifest with millions of
// short digest lines costs a few bytes per line rather than a heap string each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbix {

class ByteStringList {
 public:
  void Add(std::string_view bytes) {
    spans_.push_back(Span{bytes_.size(), bytes.size()});
    bytes_.append(bytes.data(), bytes.size());
  }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].offset, spans_[i].length);
  }
  // Ascending byte-wise order of unsigned bytes, a prefix before the longer string;
  // duplicates are kept. Entry names share long prefixes ("res/drawable-xhdpi/..."), so a
  // three-way radix quicksort looks at each common prefix once instead of in every comparison.
  void Sort() { SortRange(spans_.data(), spans_.size(), 0, kMaxLevels); }

 private:
  struct Span {
    size_t offset;
    size_t length;
  };
  // The byte at depth as 0..255, or -1 past the end (so a prefix sorts first).
  int At(const Span& s, size_t depth) const {
    return depth < s.length ? static_cast<unsigned char>(bytes_[s.offset + depth]) : -1;
  }
  // Compares from depth on (the bytes before it are equal).
  bool Less(const Span& a, const Span& b, size_t depth) const {
    std::string_view all(bytes_);
    return all.substr(a.offset + depth, a.length - depth) <
           all.substr(b.offset + depth, b.length - depth);
  }
  // Past this many nested partitions (only crafted names get there) the rest is sorted by
  // comparison, which keeps the stack small whatever the input.
  static constexpr int kMaxLevels = 48;

  void SortRange(Span* a, size_t n, size_t depth, int levels) {
    while (n > 1) {
      if (levels == 0) {
        std::sort(a, a + n,
                  [this, depth](const Span& x, const Span& y) { return Less(x, y, depth); });
        return;
      }
      if (n < 12) {
        for (size_t i = 1; i < n; ++i) {
          for (size_t j = i; j > 0 && Less(a[j], a[j - 1], depth); --j) std::swap(a[j], a[j - 1]);
        }
        return;
      }
      const int pivot = At(a[n / 2], depth);
      // Partition into [0, lt) below, [lt, gt) equal, [gt, n) above the pivot byte.
      size_t lt = 0, i = 0, gt = n;
      while (i < gt) {
        int c = At(a[i], depth);
        if (c < pivot) {
          std::swap(a[lt++], a[i++]);
        } else if (c > pivot) {
          std::swap(a[i], a[--gt]);
        } else {
          ++i;
        }
      }
      SortRange(a, lt, depth, levels - 1);
      SortRange(a + gt, n - gt, depth, levels - 1);
      if (pivot < 0) return;  // the equal part holds equal strings
      // Continue with the equal part one byte deeper, without recursion; when the whole range
      // shared this byte, skip the rest of its common prefix at once.
      const bool whole = lt == 0 && gt == n;
      a += lt;
      n = gt - lt;
      ++depth;
      if (whole) depth += CommonPrefix(a, n, depth);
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
      size_t k = static_cast<size_t>(std::mismatch(first, first + limit, other).first - first);
      common = k;
    }
    return common;
  }

  std::string bytes_;
  std::vector<Span> spans_;
};

}  // namespace nimbix
