// multipart/form-data bodies as the library's client (libcurl's MIME API) writes them: the
// boundary from the Content-Type header, then each part's Content-Disposition name and filename
// and its bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "handlers/cloud_service.h"

namespace nimbix::cloud {

// True when the Content-Type names a form (any case, parameters after it).
bool IsMultipartForm(std::string_view content_type);

// Splits a form's body into its parts, in the order they came. False with *error saying why
// when the boundary does not parse, the body does not start with it, a part has no name or the
// closing delimiter is missing.
bool ParseMultipartForm(std::string_view content_type, std::string_view body,
                        std::vector<HttpPart>* parts, std::string* error);

}  // namespace nimbix::cloud
