// What an upload reports: its overall result code and the four other outputs of
// SoUploadDoUpload.
#pragma once

#include <cstdint>

namespace nimbix {

// The four outputs of SoUploadDoUpload besides the overall result, with their start values.
struct UploadOutputs {
  int32_t token_result = -1;
  int32_t upload_wanted = 0;
  int32_t upload_result = -1;
  int32_t service_code = -1;
};

// Overall result codes of an upload.
enum UploadResult : int32_t {
  kUploadOk = 0,
  kUploadFailed = -1,
  kUploadNoData = -2,
  kUploadCancelled = -5,
  kUploadPostFailed = -8,
  kUploadDigestFailed = -9,
  kUploadChunkZero = -11,
  kUploadBuildFailed = -12,
  kUploadPackageFailed = -15,
};

}  // namespace nimbix
