// Request assembly: turns an item array into the Request of one query, giving every request
// part a fresh query id and filling in the paths, sizes and digests the host did not supply.
// What it computes is cached in the items, so a later query of the same items skips the work.
#pragma once

#include <cstdint>

#include "api/query_item.h"
#include "api/query_item_array.h"
#include "config/request_header_settings.h"
#include "proto/cloudquery.pb.h"

namespace nimbix {

// Takes the next id of the process-wide query id counter (the first is 1). Atomic, so parts of
// parallel queries never share an id until the counter wraps.
int32_t NextQueryId() noexcept;

// Builds the whole request: the header from settings and the body from the array. False when
// the header cannot be built, or when OpenSSL failed a digest that a part needed (request then
// unspecified).
[[nodiscard]] bool BuildQueryRequest(RequestHeaderSettings* settings, CQueryItemArray& array,
                                     mobile::info::Request* request);

// Appends one entry per request part of every item, in index order (the APK part of an item
// before its Telo part). A part whose digests cannot be computed is still sent.
void BuildQueryBody(CQueryItemArray& array, mobile::info::CloudQueryRequestBody* body);

// The fill steps for one part: merge the item's part, assign the id (in the request part and
// the item), default the path, and compute or copy the digests.
void FillApkPart(mobile::info::CloudQueryRequestBody_AppInfo* part, CQueryItem& item);
void FillTeloPart(mobile::info::CloudQueryRequestBody_VeskInfo* part, CQueryItem& item);

}  // namespace nimbix
