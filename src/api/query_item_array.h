// The batch of one query: copies of query items in the order they were appended, stored
// contiguously so that an element's address is its handle.
#pragma once

#include <cstddef>
#include <vector>

#include "api/query_item.h"

namespace nimbix {

class CQueryItemArray {
 public:
  CQueryItemArray() = default;
  CQueryItemArray(const CQueryItemArray&) = delete;
  CQueryItemArray& operator=(const CQueryItemArray&) = delete;

  // Places a deep copy of item at the end. When the storage is full it moves to new storage
  // for max(size + 1, capacity + capacity / 2) items, which invalidates every element address
  // taken before. False, with the array unchanged, when memory runs out.
  [[nodiscard]] bool Append(const CQueryItem& item) noexcept;

  size_t size() const { return items_.size(); }
  size_t capacity() const { return items_.capacity(); }

  // The element at index; null when index is not below size.
  CQueryItem* At(size_t index) { return index < items_.size() ? &items_[index] : nullptr; }
  const CQueryItem* At(size_t index) const {
    return index < items_.size() ? &items_[index] : nullptr;
  }

  // For the query: every element in order.
  std::vector<CQueryItem>& items() { return items_; }
  const std::vector<CQueryItem>& items() const { return items_; }

 private:
  std::vector<CQueryItem> items_;
};

}  // namespace nimbix
