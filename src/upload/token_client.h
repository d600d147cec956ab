// The upload-token exchange: before each chunk the token service is asked whether it wants
// the data and, if so, where to send it and which chunk.
#pragma once

#include <cstdint>
#include <string>

#include "config/request_header_settings.h"
#include "proto/cloudquery.pb.h"
#include "upload/form_poster.h"
#include "vproto/v11.h"

namespace nimbix {

struct UploadJob;

// File path the token request names for a memory block the host gave no alias.
extern const char kMemoryUploadPath[];

// One exchange's own codec, header settings, token URL and poster, filled from the upload.
class CTokenClient {
 public:
  explicit CTokenClient(const UploadJob& job);
  CTokenClient(const CTokenClient&) = delete;
  CTokenClient& operator=(const CTokenClient&) = delete;

  V11& codec() { return codec_; }
  RequestHeaderSettings& header_settings() { return header_settings_; }
  const std::string& token_url() const { return token_url_; }
  CFormPoster& form_poster() { return form_poster_; }

 private:
  V11 codec_;
  RequestHeaderSettings header_settings_;
  std::string token_url_;
  CFormPoster form_poster_;
};

// The outcome of one exchange handed to the chunk upload.
struct TokenRecord {
  std::string source_path;     // filled in by the chunk upload
  std::string requested_path;  // the file_path the request named
  mobile::info::TokenResponseBody_AppInfo answer;
};

// Runs one token exchange for the file at source_path (empty for a memory upload). Returns 0
// with *record filled (or untouched when the request entry could not be built, so that its
// need_upload reads false), -1 on failure, -5 when the upload was cancelled. Updates the
// upload's last service error from a reply that decoded.
[[nodiscard]] int32_t RequestUploadToken(const UploadJob& job, CTokenClient& client,
                                         const std::string& source_path, TokenRecord* record);

}  // namespace nimbix
