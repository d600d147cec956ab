#include "query/cloud_query.h"

#include <limits>
#include <utility>

#include "config/base_urls.h"
#include "proto/cloudquery.pb.h"
#include "proto/envelope.h"
#include "query/curl_http_client.h"
#include "query/request_assembly.h"
#include "query/response_application.h"
#include "util/simple_buffer.h"
#include "vproto/key_exchange.h"
#include "vproto/v11.h"

namespace nimbix {

CCloudQuery::CCloudQuery() : CCloudQuery(std::make_unique<CurlHttpClient>(), ProcessKeyStore()) {}

CCloudQuery::CCloudQuery(std::unique_ptr<IHttpClient> client, KeyStore& key_store)
    : net_client_(std::move(client)), key_store_(key_store) {
  GetBaseUrl(kBaseUrlQuery, &server_url_);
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
  if (!Send(request_bytes, &response_bytes, timeout_ms) || response_bytes.empty()) return -1;
  // The packet layer appends one zero byte behind the message.
  return ApplyQueryResponse(response_bytes.data(), response_bytes.size() - 1, array, &query_error_);
}

bool CCloudQuery::Send(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                       int32_t timeout_ms) {
  if (CancelPending()) return false;
  if (request.size() > std::numeric_limits<uint32_t>::max()) return false;
  SessionKey key;
  bool fresh = false;
  if (key_store_.GetKey(kKeySlot, &key, &fresh) == 0) return false;
  if (CancelPending()) return false;
  if (fresh) return SendExchange(request, response, timeout_ms, /*may_repeat=*/true);
  return SendUnder(key, request, response, timeout_ms, /*may_repeat=*/true);
}

bool CCloudQuery::SendUnder(const SessionKey& key, const std::vector<uint8_t>& request,
                            std::vector<uint8_t>* response, int32_t timeout_ms, bool may_repeat) {
  V11 codec;
  CSimpleBuffer packet;
  if (codec.Pack(request.data(), static_cast<uint32_t>(request.size()), key, &packet) == 0) {
    return false;
  }
  CSimpleBuffer reply;
  int new_key = 0;
  if (PostPacket(packet, &reply, timeout_ms) && codec.Unpack(reply, response, key, &new_key) != 0) {
    return true;
  }
  if (new_key == 0 || !may_repeat) return false;
  // The service refused the key: renew the slot so that the repeat below, and later queries,
  // run on a key the service knows. A key another session confirmed before the refusal came
  // may have been lost with the refused one; only one confirmed since is used as it is.
  const uint64_t seen = key_store_.Confirmations(kKeySlot);
  if (key_store_.MarkKeyFresh(kKeySlot, seen) == 0) return false;
  if (CancelPending()) return false;
  return SendExchange(request, response, timeout_ms, /*may_repeat=*/false);
}

bool CCloudQuery::SendExchange(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                               int32_t timeout_ms, bool may_repeat) {
  if (CancelPending()) return false;
  KeyExchange exchange(kKeySlot, key_store_);
  if (!exchange.has_key()) return false;
  // Another session has confirmed the slot since it was found fresh (or renewed): the service
  // knows that key, and an exchange can only pack a fresh one.
  if (!exchange.fresh()) {
    return SendUnder(exchange.key(), request, response, timeout_ms, may_repeat);
  }
  CSimpleBuffer packet;
  if (PackExchange(&exchange, request.data(), static_cast<uint32_t>(request.size()), &packet) ==
      0) {
    return false;
  }
  if (CancelPending()) return false;
  CSimpleBuffer reply;
  if (!PostPacket(packet, &reply, timeout_ms)) return false;
  if (CancelPending()) return false;
  response->clear();
  return UnpackExchange(&exchange, reply, response) != 0;
}

}  // namespace nimbix
