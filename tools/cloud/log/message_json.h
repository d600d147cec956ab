// Messages of an exchange as JSON for the request log. Only fields that are present appear;
// bytes fields are hexadecimal, except chunk data, which appears as its size and MD5.
#pragma once

#include <nlohmann/json.hpp>

#include "proto/cloudquery.pb.h"

namespace nimbix::cloud {

nlohmann::json RequestHeaderJson(const mobile::info::RequestHeader& header);
// The bodies of a Request (without its header).
nlohmann::json RequestBodyJson(const mobile::info::Request& request);
nlohmann::json ResponseJson(const mobile::info::Response& response);

}  // namespace nimbix::cloud
