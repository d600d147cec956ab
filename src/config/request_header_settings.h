// The header-settings record every request header is built from: each query session and each
// upload object owns one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/object_factory.h"

namespace mobile::info {
class RequestHeader;
}

namespace nimbix {

// Texts are byte strings in whatever encoding their setter produced (UTF-8 from the query
// family, the thread's ANSI code page from the upload family and for the machine identifier).
struct RequestHeaderSettings {
  int32_t protocol_version = 11;
  int32_t product_id = 101;
  std::string machine_id;  // filled from the object factory at the first build that gets one
  std::string option1;
  int32_t option2 = 100;
  int32_t option3 = 0;
  std::string options4to8[5];  // options 4, 5, 6, 7, 8
  int32_t option9 = 0;
  std::string language = "zh_CN";
  std::string product_name = "Tavrixsafe.cloud";
  std::string ext_json;  // replaced by kDefaultExtJson whenever a build finds it empty
  std::string client_tag = "cs:1";
  int32_t last_request[4] = {0, 0, 0, 0};
};

// The extra JSON text a build stores when the record has none.
constexpr char kDefaultExtJson[] = "{\"encoding\":\"UTF-8\"}";

// Highest option id of the query family's setter.
constexpr int kMaxQueryHeaderOption = 13;

// Resets every field to its default.
void InitHeaderSettings(RequestHeaderSettings* settings);

// The query family's setter: ids 1 to 13 store text (1, 4 to 8, 10 to 13) or its leading
// decimal number (2, 3, 9); false for any other id, which changes nothing. Texts are stored as
// given, an empty one included.
[[nodiscard]] bool SetHeaderOption(RequestHeaderSettings* settings, int id,
                                   const std::string& text);

// The leading base-10 number of text as the C library's conversion reads it (leading blanks
// and a sign allowed, 0 when there is none), held to the int32 range as a 32-bit long would be.
int32_t HeaderNumber(const std::string& text);

// Fills an empty machine identifier from the factory's machine-identifier provider (its text
// converted to the thread's ANSI code page). True when the record has one afterwards.
[[nodiscard]] bool EnsureMachineId(RequestHeaderSettings* settings, IObjectFactory& factory);

// Builds the request header of one request from the record (asking the process-wide object
// factory for a missing machine identifier); null when memory runs out.
std::unique_ptr<mobile::info::RequestHeader> BuildRequestHeader(RequestHeaderSettings* settings);

// The same with the given object factory.
std::unique_ptr<mobile::info::RequestHeader> BuildRequestHeader(RequestHeaderSettings* settings,
                                                                IObjectFactory& factory);

}  // namespace nimbix
