// Compiled Android XML (AndroidManifest.xml as stored in an APK): decoding into an event list,
// and printing it as text XML. Every length, offset and count is checked against the bytes
// given; a damaged or hostile document is an error with a message.
#ifndef NIMBIX_TOOLS_APKINSIGHT_AXML_H_
#define NIMBIX_TOOLS_APKINSIGHT_AXML_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace nimbix::apkinsight {

// String index meaning "no string".
constexpr uint32_t kNoString = 0xffffffffu;

// Value types of a typed attribute value.
enum AxmlValueType : uint8_t {
  kTypeNull = 0x00,
  kTypeReference = 0x01,
  kTypeAttribute = 0x02,
  kTypeString = 0x03,
  kTypeFloat = 0x04,
  kTypeDimension = 0x05,
  kTypeFraction = 0x06,
  kTypeDynamicReference = 0x07,
  kTypeDynamicAttribute = 0x08,
  kTypeIntDec = 0x10,
  kTypeIntHex = 0x11,
  kTypeIntBoolean = 0x12,
  kTypeColorArgb8 = 0x1c,
  kTypeColorRgb8 = 0x1d,
  kTypeColorArgb4 = 0x1e,
  kTypeColorRgb4 = 0x1f,
};

struct AxmlAttribute {
  uint32_t ns = kNoString;
  uint32_t name = kNoString;
  uint32_t raw = kNoString;
  uint8_t type = kTypeNull;
  uint32_t data = 0;
};

struct AxmlEvent {
  enum Kind { kStartNamespace, kEndNamespace, kStartElement, kEndElement, kCdata };
  Kind kind = kStartElement;
  // Namespaces: prefix in ns, uri in name. Elements: namespace uri and name. CDATA: text in name.
  uint32_t ns = kNoString;
  uint32_t name = kNoString;
  std::vector<AxmlAttribute> attributes;
};

struct AxmlDocument {
  // The string pool, decoded to UTF-8.
  std::vector<std::string> strings;
  // Resource ids of the first strings (attribute names), from the resource-id map.
  std::vector<uint32_t> resource_ids;
  std::vector<AxmlEvent> events;

  // The string at index, or "" for kNoString (indexes are checked when decoding).
  const std::string& String(uint32_t index) const;
  // The resource id of string index, or 0.
  uint32_t ResourceId(uint32_t index) const;
};

// Decodes size bytes at data. Returns false with *error set (and *document unspecified) when the
// bytes are not well-formed compiled XML.
bool DecodeAxml(const uint8_t* data, size_t size, AxmlDocument* document, std::string* error);

// The android: name of a framework attribute id, or nullptr when the table does not know it.
const char* AndroidAttributeName(uint32_t resource_id);

// The attribute's value as text (not escaped).
std::string FormatAxmlValue(const AxmlDocument& document, const AxmlAttribute& attribute);

// Longest text PrintAxml writes. Many attributes can name one long string, so the text of a
// small hostile document could otherwise grow with the square of its size.
constexpr size_t kMaxPrintedBytes = size_t{64} << 20;

// Writes the document as indented text XML. Returns false with *error set when the elements do
// not nest (an end that does not match its start, or a start never ended) or the text would
// pass kMaxPrintedBytes; what was written before then stays written.
bool PrintAxml(const AxmlDocument& document, std::ostream& out, std::string* error);

// What `apk-info --details` shows of a manifest: the package's identity and the permissions it
// requests. A field the manifest does not hold is empty.
struct ManifestSummary {
  std::string package;
  std::string version_code;
  std::string version_name;
  std::string min_sdk;
  std::string target_sdk;
  std::vector<std::string> permissions;  // android:name of each <uses-permission>, in order
};

// Reads the summary from the root <manifest> element and its <uses-sdk> and <uses-permission>
// children. False with *error set when the root element is not <manifest>.
bool SummarizeManifest(const AxmlDocument& document, ManifestSummary* summary, std::string* error);

}  // namespace nimbix::apkinsight

#endif  // NIMBIX_TOOLS_APKINSIGHT_AXML_H_
