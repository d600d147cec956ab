// Messages of an exchange as JSON for the request log, read through the message table generated
// from the schemas: every field that is present appears under its name, a repeated field always
// (as a list), bytes in hexadecimal; logged_fields.h lists the few fields shown otherwise.
#pragma once

#include <google/protobuf/message_lite.h>

#include <nlohmann/json.hpp>

#include "proto/cloudquery.pb.h"

namespace nimbix::cloud {

// Any message of the schemas; an empty object for one they do not define.
nlohmann::json MessageJson(const google::protobuf::MessageLite& message);

nlohmann::json RequestHeaderJson(const mobile::info::RequestHeader& header);
// The bodies of a Request (without its header).
nlohmann::json RequestBodyJson(const mobile::info::Request& request);
nlohmann::json ResponseJson(const mobile::info::Response& response);

}  // namespace nimbix::cloud
