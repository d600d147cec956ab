// The fields the request log shows otherwise than by the general rule (every present field
// under its name, a repeated one always as a list, bytes in hexadecimal), by message and field
// name as the schemas spell them.
#pragma once

namespace nimbix::cloud {

enum class LoggedAs {
  kCount,       // how many elements a repeated field has; left out when none
  kSizeAndMd5,  // {"size": N, "md5": hex} of a bytes field
  kText,        // a bytes field as text
};

struct LoggedField {
  const char* message;
  const char* field;
  LoggedAs as;
};

inline constexpr LoggedField kLoggedOtherwise[] = {
    // A chunk can be megabytes: its size and MD5 identify it in the log.
    {"mobile.info.UploadRequestBody.AppInfo", "chunk_data", LoggedAs::kSizeAndMd5},
    // How many ad plug-ins a query item names is what a reader of the log needs.
    {"mobile.info.CloudQueryRequestBody_AppInfo", "ad_plugins", LoggedAs::kCount},
    // The machine identifier is the host's own text; kept readable.
    {"mobile.info.RequestHeader", "machine_id", LoggedAs::kText},
};

}  // namespace nimbix::cloud
