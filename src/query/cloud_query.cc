#include "query/cloud_query.h"

#include <utility>

#include "config/base_urls.h"
#include "proto/cloudquery.pb.h"
#include "proto/envelope.h"
#include "query/curl_http_client.h"
#include "query/request_assembly.h"
#include "query/response_application.h"
#include "util/simple_buffer.h"
#include "vproto/keyed_send.h"

namespace nimbix {

CCloudQuery::CCloudQuery() : CCloudQuery(std::make_unique<CurlHttpClient>(), ProcessKeyStore()) {}

CCloudQuery::CCloudQuery(std::unique_ptr<IHttpClient> client, KeyStore& key_store)
    : net_client_(std::move(client)), key_store_(key_store) {
  // The slot is valid; should the copy fail, the server stays unset and queries fail to post.
  (void)GetBaseUrl(kBaseUrlQuery, &server_url_);
  InitHeaderSettings(&header_settings_);
}

bool CCloudQuery::SetCloudServer(const std::string& url) {
  if (url.empty()) return false;
  server_url_ = url;
  return true;
}

bool CCloudQuery::SetRequestHeaderOption(int option, const std::string& value) {
  return SetHeaderOption(&header_settings_, option, value);
}

int CCloudQuery::Cancel() {
  cancel_requested_.store(1, std::memory_order_release);
  net_client_->Cancel();
  return 1;
}

bool CCloudQuery::CancelPending() {
  return cancel_requested_.exchange(0, std::memory_order_acq_rel) != 0;
}

bool CCloudQuery::PostPacket(const CSimpleBuffer& packet, CSimpleBuffer* reply,
                             int32_t timeout_ms) {
  if (net_client_->Post(server_url_.c_str(), nullptr, packet, reply, timeout_ms) != 0) return true;
  // A cancel that arrived during the post has aborted it, and so stopped this query; it must
  // not stop the next one as well.
  cancel_requested_.store(0, std::memory_order_release);
  return false;
}

int CCloudQuery::NetQuery(CQueryItemArray& array, int32_t timeout_ms) {
  mobile::info::Request request;
  if (!BuildQueryRequest(&header_settings_, array, &request)) return -1;
  std::vector<uint8_t> request_bytes;
  if (!EncodeEnvelope(request, &request_bytes) || request_bytes.empty()) return -1;

  std::vector<uint8_t> response_bytes;
  if (!Send(request_bytes, &response_bytes, timeout_ms)) return -1;
  mobile::info::Response response;
  if (!DecodeReplyEnvelope(&response, response_bytes)) return -1;
  return ApplyQueryResponse(response, array, &query_error_);
}

bool CCloudQuery::Send(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                       int32_t timeout_ms) {
  if (CancelPending()) return false;
  KeyedPoster poster;
  poster.post = [this, timeout_ms](const SessionKey&, const CSimpleBuffer& packet,
                                   CSimpleBuffer* reply) {
    return PostPacket(packet, reply, timeout_ms);
  };
  // A refused key is renewed even when a cancel is pending, so that the next query does not
  // meet it again; the cancel then stops the repeat.
  poster.stop = [this](KeyedSendPoint point) {
    return point != KeyedSendPoint::kRefused && CancelPending();
  };
  return KeyedSend(key_store_, kKeySlot, request, poster, response);
}

}  // namespace nimbix
