#include "api/query_item_array.h"

#include <algorithm>
#include <utility>

namespace nimbix {

bool CQueryItemArray::Append(const CQueryItem& item) noexcept {
  try {
    CQueryItem copy(item);
    if (items_.size() == items_.capacity()) {
      const size_t capacity = items_.capacity();
      items_.reserve(std::max(items_.size() + 1, capacity + capacity / 2));
    }
    // Room is there and the move cannot throw, so this step cannot fail.
    items_.push_back(std::move(copy));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace nimbix
