// The body of an upload: in every mode but 4 a cycle of one token exchange and one chunk
// post, repeated until the service's chunk count is reached or something fails; in mode 4
// the whole file as a single chunk to the direct-upload URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/cloudquery.pb.h"
#include "upload/chunk_package.h"
#include "upload/source_file.h"

namespace nimbix {

struct UploadJob;
struct TokenRecord;
struct UploadOutputs;

// One chunk's record, with the package that carries its data when it is not inside the
// message: a package file, or an archive held in memory under the name it would have.
struct UploadRecord {
  mobile::info::UploadRequestBody_AppInfo info;
  std::string package_name;
  HeldPackage held;
};

// The package of the chunk the service is expected to ask for next, made while the current one
// is posted; used only when the next answer names that very chunk of the unchanged source.
struct PreparedChunk {
  uint32_t index = 0;  // the chunk_index expected
  uint32_t chunk_size = 0;
  ChunkDescriptor chunk;
  bool source_known = false;  // a file source, as it was when the chunk was read
  SourceFileStat source;
  ChunkPackage package;
  bool ready = false;
};

// The token-and-chunk cycles; returns the overall result and fills *outputs. 0 only when the
// service confirmed the whole data (or needs none of it); otherwise the code of the step that
// ended the upload, also after earlier chunks arrived.
[[nodiscard]] int32_t RunTokenUpload(const UploadJob& job, UploadOutputs* outputs);

// Mode 4: one post of the whole file; returns the overall result.
[[nodiscard]] int32_t RunDirectUpload(const UploadJob& job);

// Builds the record of the chunk a token answer names: 0, -2, -9, -11 or -15. A prepared
// package for that chunk is taken over instead of packaging it again.
[[nodiscard]] int32_t BuildUploadRecord(const UploadJob& job, const TokenRecord& record,
                                        UploadRecord* upload_record,
                                        PreparedChunk* prepared = nullptr);

// Builds the single record of a direct upload: 0, -9 or -15.
[[nodiscard]] int32_t BuildDirectRecord(const UploadJob& job, const std::string& source_path,
                                        UploadRecord* upload_record);

// Posts the records to url: 0, -1, -8 or -12. *service_code is the reply's error code, -1
// when the reply did not decode, and is left alone when nothing came back. The records'
// package files are removed once the post is over, whatever its outcome.
[[nodiscard]] int32_t PostUpload(const UploadJob& job, const std::string& url,
                                 const std::vector<UploadRecord>& records, int32_t* service_code);

}  // namespace nimbix
