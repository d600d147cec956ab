// Verdicts for a cloud query: one record per request part, in request order, echoing its id.
#pragma once

#include "proto/cloudquery.pb.h"
#include "store/cloud_database.h"

namespace nimbix::cloud {

// An APK/ELF part is looked up by manifest SHA-1, then by certificate fingerprint (the whole
// concatenation, then each 16-byte fingerprint), then by file SHA-1; an engine part by file
// SHA-1. A part without a record gets the default verdict.
void AnswerQuery(const mobile::info::CloudQueryRequestBody& request, CloudDatabase* db,
                 const Verdict& default_verdict, mobile::info::CloudQueryResponseBody* response);

}  // namespace nimbix::cloud
