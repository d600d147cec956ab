// Compiled XML as text: attribute values by type, framework attribute names, and the printer.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "axml.h"

namespace nimbix::apkinsight {
namespace {

// Renders a decoded document as text XML. PrintAxml hands the event list to a Printer, whose Run
// goes through it once, keeping a stack of open elements for nesting and indentation and a stack
// of namespace scopes for prefixes. Attribute names come from the string pool or, when that entry
// is empty, from the resource id; values come from FormatAxmlValue and are escaped before they
// join the text. Output gathers in a string that is passed to the stream in pieces, with its total
// length capped.
constexpr char kAndroidUri[] = "http://schemas.android.com/apk/res/android";

// The format must take exactly one unsigned value, and text beyond 31 characters would be cut off.
std::string Printf(const char* format, uint32_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// With %g there are at most six significant digits and no trailing zeros: 16.0 prints as 16.
std::string Number(double value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// A dimension or fraction: a 24-bit signed mantissa with a radix and a unit.
double Complex(uint32_t data) {
  static const double kRadix[4] = {1.0, 1.0 / (1 << 7), 1.0 / (1 << 15), 1.0 / (1 << 23)};
  // The low byte is cleared before dividing, so the division is exact and keeps the sign:
  // 0xffffff00 gives -1. For 0x40000030 the mantissa is 0x400000 and radix 3 scales it by 2^-23,
  // giving 0.5.
  const int32_t mantissa = static_cast<int32_t>(data & 0xffffff00u) / 256;
  return mantissa * kRadix[(data >> 4) & 3];
}

// Line breaks and tabs become character references because an XML parser would otherwise turn them
// into spaces inside an attribute value.
void Escape(const std::string& text, std::string* out) {
  for (const char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      case '\n':
        *out += "&#10;";
        break;
      case '\r':
        *out += "&#13;";
        break;
      case '\t':
        *out += "&#9;";
        break;
      default:
        *out += c;
    }
  }
}

struct Scope {
  std::string prefix;
  std::string uri;
};

// Keeps a reference to the document, which must outlive it. Run does not reset scopes_, so each
// print needs a fresh Printer, as PrintAxml provides.
class Printer {
 public:
  explicit Printer(const AxmlDocument& document) : document_(document) {}

  std::string Prefix(uint32_t ns) const {
    if (ns == kNoString) return "";
    const std::string& uri = document_.String(ns);
    // Searches from the innermost scope outwards, so the latest declaration of a URI wins. URIs
    // are compared as text, since two pool indexes may hold equal strings.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->uri == uri) return it->prefix.empty() ? "" : it->prefix + ":";
    }
    // Covers a document that uses the Android namespace without a declaration in scope; other
    // undeclared namespaces print without a prefix.
    return uri == kAndroidUri ? "android:" : "";
  }

  std::string AttributeName(const AxmlAttribute& attribute) const {
    std::string name = document_.String(attribute.name);
    if (name.empty()) {
      // The same index serves the pool and the resource map. If string 3 is empty and
      // resource_ids[3] is 0x01010003, the name becomes "name"; an id missing from the table
      // prints as hex, so the attribute still shows.
      const uint32_t id = document_.ResourceId(attribute.name);
      const char* known = AndroidAttributeName(id);
      name = known != nullptr ? known : Printf("0x%08x", id);
    }
    return Prefix(attribute.ns) + name;
  }

  // Hands the text to out once it is a good piece, so that it is not held twice.
  static void Flush(std::ostream& out, std::string* text, size_t* written) {
    // Text of up to 64 KiB stays buffered, which is why Run must write the remainder at its end.
    if (text->size() <= 65536) return;
    out << *text;
    *written += text->size();
    text->clear();
  }

  static bool TooLong(std::string* error) {
    *error = "the decoded text would pass " + std::to_string(kMaxPrintedBytes >> 20) + " MiB";
    return false;
  }

  // The size limit is tested after text is appended but before Flush, so the stream does not
  // receive more than kMaxPrintedBytes.
  bool Run(std::ostream& out, std::string* error) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    std::vector<std::pair<uint32_t, uint32_t>> open;  // element ns and name
    // Namespace starts arrive ahead of the element that declares them, so they wait here to be
    // printed as its xmlns attributes.
    std::vector<Scope> pending;
    size_t written = 0;
    size_t scope_bytes = 0;  // namespace text copied so far
    for (const AxmlEvent& event : document_.events) {
      // Taken before the event changes the stack: an element inside two open ones is indented by
      // four spaces.
      const std::string indent(2 * open.size(), ' ');
      switch (event.kind) {
        case AxmlEvent::kStartNamespace:
          pending.push_back({document_.String(event.ns), document_.String(event.name)});
          scopes_.push_back(pending.back());
          // Each is kept (and printed with the next element): many can name one long string.
          scope_bytes += 2 * (pending.back().prefix.size() + pending.back().uri.size());
          // The factor of two above counts both copies, in pending and in scopes_. This memory
          // needs its own limit because a run of namespace starts adds no text for the other check
          // to see.
          if (scope_bytes > kMaxPrintedBytes) return TooLong(error);
          break;
        case AxmlEvent::kEndNamespace:
          // Closes the latest scope without comparing prefix or URI; an end with nothing open is
          // ignored.
          if (!scopes_.empty()) scopes_.pop_back();
          break;
        case AxmlEvent::kStartElement: {
          text += indent + "<" + Prefix(event.ns) + document_.String(event.name);
          for (const Scope& scope : pending) {
            text += scope.prefix.empty() ? " xmlns=\"" : " xmlns:" + scope.prefix + "=\"";
            Escape(scope.uri, &text);
            text += '"';
          }
          // Without this, the next element would repeat the same declarations. The scopes stay in
          // scopes_ until their end events.
          pending.clear();
          for (const AxmlAttribute& attribute : event.attributes) {
            text += "\n" + indent + "    " + AttributeName(attribute) + "=\"";
            Escape(FormatAxmlValue(document_, attribute), &text);
            text += '"';
            // One element's attributes may name one long string tens of thousands of times.
            if (written + text.size() > kMaxPrintedBytes) return TooLong(error);
            Flush(out, &text, &written);
          }
          text += ">\n";
          open.emplace_back(event.ns, event.name);
          break;
        }
        case AxmlEvent::kEndElement:
          // Start and end are matched by pool index, not by text.
          if (open.empty() || open.back() != std::make_pair(event.ns, event.name)) {
            *error = "end of element '" + document_.String(event.name) +
                     "' does not match the open element";
            return false;
          }
          open.pop_back();
          // The element is popped first, so the end tag lines up with its start tag.
          text += std::string(2 * open.size(), ' ') + "</" + Prefix(event.ns) +
                  document_.String(event.name) + ">\n";
          break;
        case AxmlEvent::kCdata:
          text += indent;
          Escape(document_.String(event.name), &text);
          text += '\n';
          break;
      }
      if (written + text.size() > kMaxPrintedBytes) return TooLong(error);
      Flush(out, &text, &written);
    }
    // Namespaces left open are not an error; elements are.
    if (!open.empty()) {
      *error = "element '" + document_.String(open.back().second) + "' is never ended";
      return false;
    }
    out << text;
    return true;
  }

 private:
  const AxmlDocument& document_;
  std::vector<Scope> scopes_;
};

}  // namespace

const char* AndroidAttributeName(uint32_t resource_id) {
  struct Entry {
    uint32_t id;
    const char* name;
  };
  // The ids as `aapt dump xmltree` reports them for a manifest compiled against Debian's
  // android-framework-res (tests/fixtures/apk/insight/AndroidManifest.xml uses every one).
  static const Entry kNames[] = {
      {0x01010000, "theme"},
      {0x01010001, "label"},
      {0x01010002, "icon"},
      {0x01010003, "name"},
      {0x01010006, "permission"},
      {0x01010007, "readPermission"},
      {0x01010008, "writePermission"},
      {0x01010009, "protectionLevel"},
      {0x0101000a, "permissionGroup"},
      {0x0101000b, "sharedUserId"},
      {0x0101000e, "enabled"},
      {0x0101000f, "debuggable"},
      {0x01010010, "exported"},
      {0x01010011, "process"},
      {0x01010012, "taskAffinity"},
      {0x01010013, "multiprocess"},
      {0x01010017, "excludeFromRecents"},
      {0x01010018, "authorities"},
      {0x0101001a, "initOrder"},
      {0x0101001b, "grantUriPermissions"},
      {0x0101001c, "priority"},
      {0x0101001d, "launchMode"},
      {0x0101001e, "screenOrientation"},
      {0x0101001f, "configChanges"},
      {0x01010020, "description"},
      {0x01010021, "targetPackage"},
      {0x01010022, "handleProfiling"},
      {0x01010023, "functionalTest"},
      {0x01010024, "value"},
      {0x01010025, "resource"},
      {0x01010026, "mimeType"},
      {0x01010027, "scheme"},
      {0x01010028, "host"},
      {0x01010029, "port"},
      {0x0101002a, "path"},
      {0x0101002b, "pathPrefix"},
      {0x0101002c, "pathPattern"},
      {0x01010202, "targetActivity"},
      {0x0101020c, "minSdkVersion"},
      {0x0101021b, "versionCode"},
      {0x0101021c, "versionName"},
      {0x0101022b, "windowSoftInputMode"},
      {0x0101022d, "noHistory"},
      {0x01010270, "targetSdkVersion"},
      {0x01010271, "maxSdkVersion"},
      {0x01010280, "allowBackup"},
      {0x01010281, "glEsVersion"},
      {0x0101028e, "required"},
      {0x010102b7, "installLocation"},
      {0x010102d3, "hardwareAccelerated"},
      {0x0101035a, "largeHeap"},
      {0x010103a9, "isolatedProcess"},
      {0x010103af, "supportsRtl"},
      {0x010104ea, "extractNativeLibs"},
      {0x010104eb, "fullBackupContent"},
      {0x010104ec, "usesCleartextTraffic"},
      {0x01010505, "directBootAware"},
      {0x01010527, "networkSecurityConfig"},
      {0x0101052c, "roundIcon"},
      {0x01010572, "compileSdkVersion"},
      {0x01010573, "compileSdkVersionCodename"},
      {0x0101057a, "appComponentFactory"},
      {0x01010599, "foregroundServiceType"},
      {0x01010603, "requestLegacyExternalStorage"},
  };
  // A linear scan, so the order of entries does not matter. Id 0, which ResourceId gives for a
  // string without one, is not in the table and yields nullptr.
  for (const Entry& entry : kNames) {
    if (entry.id == resource_id) return entry.name;
  }
  return nullptr;
}

// Works from type and data alone; the attribute's raw string is not consulted. The result is
// unescaped, so Run passes it through Escape.
std::string FormatAxmlValue(const AxmlDocument& document, const AxmlAttribute& attribute) {
  const uint32_t data = attribute.data;
  switch (attribute.type) {
    case kTypeNull:
      return "";
    case kTypeReference:
    case kTypeDynamicReference:
      // Reference 0 points at no resource, hence the special text; 0x7f010001 prints as
      // @0x7f010001.
      return data == 0 ? "@null" : Printf("@0x%08x", data);
    case kTypeAttribute:
    case kTypeDynamicAttribute:
      return Printf("?0x%08x", data);
    case kTypeString:
      return document.String(data);
    case kTypeFloat: {
      float value;
      // Copies the bit pattern, as a cast would convert the integer's value instead: 0x3f800000
      // must give 1.
      std::memcpy(&value, &data, sizeof value);
      return Number(value);
    }
    case kTypeDimension: {
      static const char* const kUnits[16] = {"px", "dip", "sp", "pt", "in", "mm"};
      // The ten slots without an initializer are null and fall back to the unit's number. Data
      // 0x00001001 has mantissa 16, radix 0 and unit 1, so it prints as 16dip.
      const char* unit = kUnits[data & 0xf];
      return Number(Complex(data)) + (unit != nullptr ? unit : Printf("(unit %u)", data & 0xf));
    }
    case kTypeFraction:
      // The fraction is scaled to a percentage: 0x40000030 is 0.5 and prints as 50%. Unit 1 adds
      // the p.
      return Number(Complex(data) * 100) + ((data & 0xf) == 1 ? "%p" : "%");
    case kTypeIntDec:
      // The data is stored unsigned, so the cast brings back negative numbers: 0xffffffff prints
      // as -1.
      return std::to_string(static_cast<int32_t>(data));
    case kTypeIntHex:
      return Printf("0x%x", data);
    case kTypeIntBoolean:
      return data != 0 ? "true" : "false";
    case kTypeColorArgb8:
    case kTypeColorArgb4:
      return Printf("#%08x", data);
    case kTypeColorRgb8:
    case kTypeColorRgb4:
      // The top byte is masked off so that six digits are enough: 0xff00ff00 prints as #00ff00.
      return Printf("#%06x", data & 0xffffff);
    default:
      // Unknown types keep both parts visible: type 0x13 with data 5 gives (type 0x13)0x00000005.
      return Printf("(type 0x%02x)", attribute.type) + Printf("0x%08x", data);
  }
}

bool PrintAxml(const AxmlDocument& document, std::ostream& out, std::string* error) {
  error->clear();
  return Printer(document).Run(out, error);
}

}  // namespace nimbix::apkinsight
