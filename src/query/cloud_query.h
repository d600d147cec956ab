// The query session: owns its HTTP client, server URL and request-header settings and runs
// one query at a time, from request assembly through packing and posting to applying the
// verdicts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/query_item_array.h"
#include "config/request_header_settings.h"
#include "util/simple_buffer.h"
#include "vproto/http_client.h"
#include "vproto/key_store.h"

namespace nimbix {

class CCloudQuery {
 public:
  // Key slot every query of every session uses.
  static constexpr int kKeySlot = 0;

  // Posts through a CurlHttpClient of the process's network library, to a copy of the query
  // base URL, with the process key store. Throws std::bad_alloc when memory runs out.
  CCloudQuery();
  // The same with another client and key store (tests).
  CCloudQuery(std::unique_ptr<IHttpClient> client, KeyStore& key_store);
  CCloudQuery(const CCloudQuery&) = delete;
  CCloudQuery& operator=(const CCloudQuery&) = delete;

  // Replaces the server URL (UTF-8); false for an empty URL, which keeps the previous one.
  [[nodiscard]] bool SetCloudServer(const std::string& url);
  const std::string& server_url() const { return server_url_; }

  // Stores request-header option 1 to 13 (UTF-8 value); false for any other option number.
  [[nodiscard]] bool SetRequestHeaderOption(int option, const std::string& value);
  const RequestHeaderSettings& header_settings() const { return header_settings_; }

  // Asks the running or the next query to stop: the first cancellation checkpoint that sees
  // the request fails the query, and a post in progress is aborted. Any thread. Returns 1.
  int Cancel();

  // Runs one query of every item in the array within timeout_ms per post. Returns the number
  // of items after a round trip whose reply carried a query body, -1 otherwise.
  [[nodiscard]] int NetQuery(CQueryItemArray& array, int32_t timeout_ms);

  // error_code of the last response that decoded (0 before any).
  int32_t query_error() const { return query_error_; }

 private:
  // Request bytes to response bytes (the Response plus one zero byte) through the keyed send
  // on kKeySlot, with a cancellation checkpoint at each of its stops.
  [[nodiscard]] bool Send(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                          int32_t timeout_ms);
  // A cancellation checkpoint: true (and the request consumed) when a cancel is pending.
  [[nodiscard]] bool CancelPending();
  // Posts a packet to the server URL; false when the post failed, which also settles a cancel
  // that came in meanwhile.
  [[nodiscard]] bool PostPacket(const CSimpleBuffer& packet, CSimpleBuffer* reply,
                                int32_t timeout_ms);

  std::unique_ptr<IHttpClient> net_client_;
  KeyStore& key_store_;
  std::string server_url_;
  RequestHeaderSettings header_settings_;
  std::atomic<int> cancel_requested_{0};
  int32_t query_error_ = 0;
};

}  // namespace nimbix
