#include "platform/path.h"

#include <new>
#include <vector>

#include "util/allocation_failure.h"
#include "util/ascii.h"

namespace nimbix::platform {
namespace {

// Splits at separators and folds "." and ".." into `parts`. A ".." with nothing left to remove
// is dropped: it cannot climb above the root, nor above the start of a relative path.
void Fold(std::string_view text, std::vector<std::string_view>* parts) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t next = at;
    while (next < text.size() && !IsPathSeparator(text[next])) ++next;
    std::string_view part = text.substr(at, next - at);
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    at = next + 1;
  }
}

// The root that starts `path`, as PathAppend writes it, and the number of characters of
// `path` it takes; an empty root for a relative path.
size_t Root(std::string_view path, std::string* root) {
  root->clear();
#ifdef _WIN32
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') {
    root->assign(path.substr(0, 2));
    if (path.size() >= 3 && IsPathSeparator(path[2])) {
      root->push_back(kPathSeparator);
      return 3;
    }
    return 2;
  }
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // "\\server\share": the server and the share are both part of the root.
    size_t at = 2;
    root->assign(2, kPathSeparator);
    for (int component = 0; component < 2; ++component) {
      size_t end = at;
      while (end < path.size() && !IsPathSeparator(path[end])) ++end;
      if (component == 1) root->push_back(kPathSeparator);
      root->append(path.substr(at, end - at));
      at = end < path.size() ? end + 1 : end;
    }
    return at;
  }
#endif
  if (!path.empty() && IsPathSeparator(path[0])) {
    root->assign(1, kPathSeparator);
    return 1;
  }
  return 0;
}

}  // namespace

std::string_view PathFileName(std::string_view path) noexcept {
  size_t at = path.size();
  while (at > 0 && !IsPathSeparator(path[at - 1])) --at;
  return path.substr(at);
}

bool PathAppend(std::string* path, std::string_view more) noexcept try {
  std::string_view base = *path;
  std::string root;
  if (!base.empty()) {
    base.remove_prefix(Root(base, &root));
    while (!more.empty() && IsPathSeparator(more[0])) more.remove_prefix(1);
  } else {
    more.remove_prefix(Root(more, &root));
  }
  std::vector<std::string_view> parts;
  Fold(base, &parts);
  Fold(more, &parts);
  std::string result = root;
  const bool root_ends_open = !root.empty() && !IsPathSeparator(root.back());
  for (size_t i = 0; i < parts.size(); ++i) {
    // A share's root is written without its closing separator, which the first part adds.
    if (i > 0 || (root_ends_open && root.size() > 2)) result.push_back(kPathSeparator);
    result.append(parts[i]);
  }
  if (result.size() > kMaxPathLength) return false;
  path->swap(result);
  return true;
} catch (const std::bad_alloc&) {
  NoteAllocationFailure();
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
