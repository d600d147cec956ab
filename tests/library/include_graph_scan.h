// Checks the quoted includes of the library's sources against the layer table of
// src/layers.txt, the table the build links its layers from.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace nimbix::test {

class LayerTable {
 public:
  // Reads the table's text: "layer [files it owns] : layers it builds on" per line, bottom up,
  // with blank and '#' lines ignored. False, with a message naming the line, when a line is
  // malformed, names a layer twice or builds on a layer not above it.
  bool Parse(const std::string& text, std::string* error);

  // The layer that owns a file named as an #include names it ("vproto/v11.h"); empty when
  // none does. An owned name ("api/query_item") beats an owned folder ("api/").
  std::string LayerOf(const std::string& name) const;

  // Whether code of layer from may include layer to: itself, what it builds on, and what
  // those build on.
  bool MayUse(const std::string& from, const std::string& to) const;

 private:
  struct Layer {
    std::string name;
    std::vector<std::string> owns;
  };
  std::vector<Layer> layers_;
  std::map<std::string, std::set<std::string>> reach_;
};

// Scans the files below root/src and returns "file:line: ..." for every quoted include that
// crosses the layers the wrong way or that names a file, or sits in a file, no layer owns.
std::vector<std::string> FindLayerViolations(const LayerTable& table, const std::string& root);

}  // namespace nimbix::test
