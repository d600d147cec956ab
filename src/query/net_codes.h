// The numeric option, information and form codes of the network library's interface. They
// are libcurl's values; the library never includes libcurl's headers, it only drives the
// network library through its function table.
#pragma once

namespace nimbix::net {

// Transfer options (curl_easy_setopt).
enum Option : int {
  kOptWriteData = 10001,
  kOptUrl = 10002,
  kOptPostFields = 10015,
  kOptHttpHeader = 10023,
  kOptHttpPost = 10024,
  kOptWriteFunction = 20011,
  kOptReadFunction = 20012,
  kOptNoProgress = 43,
  kOptPost = 47,
  kOptFollowLocation = 52,
  kOptPostFieldSize = 60,
  kOptTimeoutMs = 155,
  kOptConnectTimeoutMs = 156,
  kOptXferInfoData = 10057,
  kOptXferInfoFunction = 20219,
  kOptOpenSocketFunction = 20163,
  kOptOpenSocketData = 10164,
  kOptCloseSocketFunction = 20208,
  kOptCloseSocketData = 10209,
};

// Transfer information (curl_easy_getinfo).
constexpr int kInfoResponseCode = 0x200002;

// Multipart form part attributes (curl_formadd).
enum FormCode : int {
  kFormCopyName = 1,
  kFormCopyContents = 4,
  kFormContentsLength = 6,
  kFormFile = 10,
  kFormEnd = 17,
};

// What "run the transfer" returns when the entry is missing (CURLE_FAILED_INIT).
constexpr int kFailedInit = 2;

// The address record the open-socket callback receives; only its leading fields are read.
struct SocketAddress {
  int family;
  int socktype;
  int protocol;
  unsigned int addrlen;
};

}  // namespace nimbix::net
