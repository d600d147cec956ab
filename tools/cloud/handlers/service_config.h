// Everything the request handling needs to know, filled from the settings.
#pragma once

#include <cstdint>
#include <string>

#include "store/cloud_database.h"

namespace nimbix::cloud {

// URL paths of the endpoints.
inline constexpr char kQueryPath[] = "/MobiVirusCheck";
inline constexpr char kTokenPath[] = "/MobiPreVirusDetection.php";
inline constexpr char kDirectUploadPath[] = "/MobiVirusDetection.php";
inline constexpr char kChunkUploadPath[] = "/MobiVirusUpload.php";

struct ServiceConfig {
  uint16_t key_lifetime_minutes = 60;  // lifetime of an assigned key
  uint32_t chunk_size = 1 << 20;       // chunk size of the upload plans
  std::string public_url;   // base of the upload URL in token answers ("http://host:port")
  std::string uploads_dir;  // where uploaded files are reassembled
  Verdict default_verdict;  // answer for a file without a record
};

}  // namespace nimbix::cloud
