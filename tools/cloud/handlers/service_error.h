// ResponseHeader.error_code values the service answers with (UploadResponseBody.result_code
// carries the same value).
#pragma once

#include <cstdint>

namespace nimbix::cloud {

// ResponseHeader.error_code values the service answers with.
enum ServiceError : int32_t {
  kOk = 0,
  kMalformedRequest = 1,     // the payload is not a complete Request
  kWrongBody = 2,            // the Request lacks the body this endpoint handles
  kChunkDataMissing = 10,    // no chunk_data and no file part for an upload record
  kChunkDataDamaged = 11,    // the package or its container cannot be read
  kChunkMd5Mismatch = 12,    // the chunk's MD5 differs from chunk_md5
  kChunkGeometry = 13,       // chunk index, count or length do not fit the upload plan
  kFileDigestMismatch = 14,  // the reassembled file's SHA-1 or MD5 differs from the meta record
  kStorageFailure = 15,      // the service could not store the chunk
  kMetaMissing = 16,         // an upload record without a meta record naming the file
};

}  // namespace nimbix::cloud
