/*
 * Turns the text of a layer table into ownership rules and a set of reachable layers, then holds
 * quoted includes against them. Parse must succeed first, since the lookups read what it stored.
 * For each include, FindLayerViolations asks LayerOf for the layer at both ends and MayUse whether
 * the edge is allowed.
 */
#include "include_graph_scan.h"

#include <filesystem>
#include <sstream>

#include "include_scan.h"

namespace nimbix::test {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool LayerTable::Parse(const std::string& text, std::string* error) {
  layers_.clear();
  reach_.clear();
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const size_t colon = line.find(':');
    // Without a colon, substr(0, npos) takes the whole line, so this is harmless before the check
    // below.
    const std::vector<std::string> head = Words(line.substr(0, colon));
    if (colon == std::string::npos || head.empty() || line[0] == ' ' || line[0] == '\t') {
      *error = where + "expected \"layer [files] : layers\"";
      return false;
    }
    const std::string& name = head[0];
    if (reach_.count(name) != 0) {
      *error = where + name + " is named twice";
      return false;
    }
    // Holds the full closure: the layers named here already carry their own, so merging their sets
    // is enough and MayUse needs no graph walk.
    std::set<std::string> reach = {name};
    for (const std::string& use : Words(line.substr(colon + 1))) {
      auto below = reach_.find(use);
      // The layer itself is stored only after this loop, so self-references and cycles fail here
      // too.
      if (below == reach_.end()) {
        *error = where + name + " builds on " + use + ", which is not a layer above its line";
        return false;
      }
      reach.insert(below->second.begin(), below->second.end());
    }
    Layer layer{name, {head.begin() + 1, head.end()}};
    if (layer.owns.empty()) layer.owns.push_back(name + "/");
    layers_.push_back(layer);
    reach_[name] = reach;
  }
  return true;
}

std::string LayerTable::LayerOf(const std::string& name) const {
  const fs::path path(name);
  const std::string stem = (path.parent_path() / path.stem()).generic_string();
  std::string best;
  size_t best_score = 0;
  for (const Layer& layer : layers_) {
    for (const std::string& owned : layer.owns) {
      size_t score = 0;
      if (owned.back() == '/') {
        // The trailing slash is part of the match: "platform/" does not own
        // "platform_extra/file.h".
        if (name.compare(0, owned.size(), owned) == 0) score = owned.size();
      } else if (stem == owned) {
        score = std::string::npos;  // a named file beats any folder
      }
      // The longest folder wins; on a tie the earlier table line stays. For "api/query_item.h",
      // "api/" scores 4 and loses to a named "api/query_item".
      if (score > best_score) {
        best = layer.name;
        best_score = score;
      }
    }
  }
  return best;
}

bool LayerTable::MayUse(const std::string& from, const std::string& to) const {
  auto reach = reach_.find(from);
  return reach != reach_.end() && reach->second.count(to) != 0;
}

std::vector<std::string> FindLayerViolations(const LayerTable& table, const std::string& root) {
  const fs::path src = fs::path(root) / "src";
  std::vector<std::string> found;
  for (const IncludeLine& include : ReadIncludes(src.string())) {
    if (!include.quoted) continue;
    const fs::path file = fs::path(include.file).lexically_relative(src);
    // A name beside the including file is found there first.
    fs::path target(include.name);
    if (fs::exists(src / file.parent_path() / target)) target = file.parent_path() / target;
    const std::string from = table.LayerOf(file.generic_string());
    const std::string to = table.LayerOf(target.lexically_normal().generic_string());
    const std::string where = include.file + ":" + std::to_string(include.line) + ": ";
    // An unowned including file is reported before its target is considered, so one include yields
    // at most one message.
    if (from.empty()) {
      found.push_back(where + "no layer owns this file");
    } else if (to.empty()) {
      found.push_back(where + "no layer owns \"" + include.name + "\"");
    } else if (!table.MayUse(from, to)) {
      found.push_back(where + from + " may not include " + to + " (\"" + include.name + "\")");
    }
  }
  return found;
}

}  // namespace nimbix::test
