// The upload side: token answers that follow a per-file upload plan, and chunks reassembled by
// offset into the uploads folder, checked chunk by chunk (MD5) and as a whole (SHA-1, MD5).
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "handlers/service_config.h"
#include "proto/cloudquery.pb.h"
#include "store/cloud_database.h"

namespace nimbix::cloud {

class UploadDesk {
 public:
  // Borrows both; they outlive the desk.
  UploadDesk(const ServiceConfig* config, CloudDatabase* db);

  // One answer per request record, in order. Returns the header's error code; *notes gets one
  // entry per record for the request log.
  int32_t AnswerToken(const mobile::info::TokenRequestBody& request,
                      mobile::info::TokenResponseBody* response, nlohmann::json* notes);

  // Stores the chunks of an upload request. Records without chunk_data take the package archives
  // of the file parts in order (nullopt for a part whose container did not open). `direct`
  // marks the direct-upload endpoint, whose single chunk is the whole file. Returns the first
  // non-zero record result (0 when every record was stored); *notes gets one entry per record.
  int32_t AcceptChunks(const mobile::info::UploadRequestBody& request, bool direct,
                       const std::vector<std::optional<std::string>>& packages,
                       nlohmann::json* notes);

 private:
  int32_t AcceptOne(const mobile::info::UploadRequestBody::AppInfo& record, bool direct,
                    const std::optional<std::string>& package, nlohmann::json* note);
  // Forgets the received chunks of a file and its part file, for a new plan.
  bool StartOver(const std::string& sha1_hex);
  // Checks and keeps the file once every chunk has arrived.
  int32_t Complete(UploadPlan* plan, const std::string& md5, nlohmann::json* note);
  std::string PartPath(const std::string& sha1_hex) const;
  std::string FilePath(const std::string& sha1_hex) const;

  const ServiceConfig* config_;
  CloudDatabase* db_;
  // Chunks of one file may arrive on several threads; reassembly takes one at a time.
  std::mutex mutex_;
};

}  // namespace nimbix::cloud
