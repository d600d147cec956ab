#include "platform/path.h"

#include <new>
#include <vector>

#include "util/ascii.h"

namespace nimbix::platform {
namespace {

// Splits at separators and folds "." and ".." into `parts`. A ".." with nothing left to remove
// is dropped: it cannot climb above the root, nor above the start of a relative path.
void Fold(std::string_view text, std::vector<std::string_view>* parts) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t next = text.find(kPathSeparator, at);
    if (next == std::string_view::npos) next = text.size();
    std::string_view part = text.substr(at, next - at);
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    at = next + 1;
  }
}

}  // namespace

bool PathAppend(std::string* path, std::string_view more) noexcept try {
  std::string_view base = *path;
  bool absolute =
      base.empty() ? (!more.empty() && more[0] == kPathSeparator) : base[0] == kPathSeparator;
  if (!base.empty()) {
    while (!more.empty() && more[0] == kPathSeparator) more.remove_prefix(1);
  }
  std::vector<std::string_view> parts;
  Fold(base, &parts);
  Fold(more, &parts);
  std::string result;
  if (absolute) result.push_back(kPathSeparator);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result.push_back(kPathSeparator);
    result.append(parts[i]);
  }
  if (result.size() > kMaxPathLength) return false;
  path->swap(result);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool WildcardMatch(std::string_view name, std::string_view pattern) noexcept {
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos;  // pattern position after the last '*'
  size_t star_name = 0;                  // name position that '*' is matched up to
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Let the last '*' take one more character and retry from there.
      p = star;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace nimbix::platform
