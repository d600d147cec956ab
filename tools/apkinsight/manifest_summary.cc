// The package's identity and requested permissions from a decoded manifest.
#include <string>

#include "axml.h"

namespace nimbix::apkinsight {
namespace {

constexpr char kAndroidUri[] = "http://schemas.android.com/apk/res/android";

// The value of android:name (framework id `id`) on an element, or "" when absent. The id wins
// over the name string, which a build may have stripped.
std::string AndroidValue(const AxmlDocument& document, const AxmlEvent& element, uint32_t id,
                         const char* name) {
  for (const AxmlAttribute& attribute : element.attributes) {
    // The id decides whenever the attribute's name has one (nonzero): id 0x0101021b matches
    // versionCode even if the name string is empty, and an attribute with another id is passed
    // over even if its name agrees. Only with id 0 must both the namespace and the name match.
    const uint32_t resource = document.ResourceId(attribute.name);
    const bool match = resource != 0 ? resource == id
                                     : document.String(attribute.ns) == kAndroidUri &&
                                           document.String(attribute.name) == name;
    if (match) return FormatAxmlValue(document, attribute);
  }
  return "";
}

// The value of a plain (no namespace) attribute, or "".
std::string PlainValue(const AxmlDocument& document, const AxmlEvent& element, const char* name) {
  for (const AxmlAttribute& attribute : element.attributes) {
    if (attribute.ns == kNoString && document.String(attribute.name) == name) {
      return FormatAxmlValue(document, attribute);
    }
  }
  return "";
}

}  // namespace

bool SummarizeManifest(const AxmlDocument& document, ManifestSummary* summary, std::string* error) {
  *summary = ManifestSummary();
  // The nesting level of the element being handled: the root is 1 and its children are 2. A start
  // event raises it before the tests below and an end event lowers it, so a uses-permission nested
  // deeper is ignored.
  int depth = 0;
  bool root_seen = false;
  for (const AxmlEvent& event : document.events) {
    if (event.kind == AxmlEvent::kEndElement) {
      --depth;
      continue;
    }
    if (event.kind != AxmlEvent::kStartElement) continue;
    ++depth;
    const std::string& name = document.String(event.name);
    if (depth == 1) {
      // depth falls back to 0 when the root closes, so a second top-level element also arrives
      // here with depth 1; root_seen is what rejects it.
      if (root_seen || event.ns != kNoString || name != "manifest") {
        *error = "the root element is <" + name + ">, not <manifest>";
        return false;
      }
      root_seen = true;
      summary->package = PlainValue(document, event, "package");
      summary->version_code = AndroidValue(document, event, 0x0101021b, "versionCode");
      summary->version_name = AndroidValue(document, event, 0x0101021c, "versionName");
    } else if (depth == 2 && event.ns == kNoString && name == "uses-sdk") {
      // A repeated uses-sdk overwrites the values of the earlier one, while each uses-permission
      // adds an entry of its own, duplicates included.
      summary->min_sdk = AndroidValue(document, event, 0x0101020c, "minSdkVersion");
      summary->target_sdk = AndroidValue(document, event, 0x01010270, "targetSdkVersion");
    } else if (depth == 2 && event.ns == kNoString && name == "uses-permission") {
      summary->permissions.push_back(AndroidValue(document, event, 0x01010003, "name"));
    }
  }
  if (!root_seen) {
    *error = "the document has no root element";
    return false;
  }
  return true;
}

}  // namespace nimbix::apkinsight
