// An ordered list of byte strings kept in one arena, so that a manifest with millions of
// short digest lines costs a few bytes per line rather than a heap string each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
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
  // duplicates are kept.
  void Sort() {
    std::string_view all(bytes_);
    std::sort(spans_.begin(), spans_.end(), [all](const Span& a, const Span& b) {
      return all.substr(a.offset, a.length) < all.substr(b.offset, b.length);
    });
  }

 private:
  struct Span {
    size_t offset;
    size_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

}  // namespace nimbix
