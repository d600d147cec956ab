// Runs the body of an export so that nothing escapes it: any exception (an allocation
// failure, a protobuf failure) becomes the export's documented failure result.
#pragma once

#include <utility>

namespace nimbix {

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace nimbix
