// Response application: writes the service's verdicts into the items of the queried array,
// matching response records to items by the query ids of this query's request parts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/query_item_array.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {

// Decodes length bytes (a serialised Response without the packet layer's trailing zero) and
// applies it. Returns the number of items in the array, or -1 when nothing decodes or the
// response has no query body. *query_error receives the response's error code whenever the
// response decodes (0 when it has no header), and only then.
[[nodiscard]] int ApplyQueryResponse(const uint8_t* data, size_t length, CQueryItemArray& array,
                                     int32_t* query_error);
// The same for a response that has decoded.
[[nodiscard]] int ApplyQueryResponse(const mobile::info::Response& response, CQueryItemArray& array,
                                     int32_t* query_error);

// Applies a decoded query body to the items: first matching record per part, APK verdict
// first, a Telo verdict only where the APK verdict left no level or one from 40 to 49.
void ApplyQueryBody(const mobile::info::CloudQueryResponseBody& body, CQueryItemArray& array);

}  // namespace nimbix
