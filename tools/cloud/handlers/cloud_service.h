// The service's request handling, independent of the HTTP server: one decoded HTTP request in,
// one reply out. The server threads call Handle() concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults/fault_plan.h"
#include "handlers/service_config.h"
#include "handlers/service_error.h"
#include "handlers/upload_desk.h"
#include "keys/key_registry.h"
#include "keys/service_keys.h"
#include "log/request_log.h"
#include "proto/cloudquery.pb.h"
#include "store/cloud_database.h"

namespace nimbix::cloud {

struct HttpPart {
  std::string name;
  std::string filename;
  std::string content;
};

struct CloudRequest {
  std::string path;
  std::string remote_addr;
  bool multipart = false;
  std::string body;             // the body of a plain post
  std::vector<HttpPart> parts;  // the parts of a multipart form
};

struct CloudReply {
  int http_status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  int delay_ms = 0;  // the server waits this long before answering (fault injection)
};

class CloudService {
 public:
  // Borrows the database, keys and log; they outlive the service.
  CloudService(ServiceConfig config, CloudDatabase* db, const ServiceKeys* keys, RequestLog* log);

  // Never throws; a request it cannot read gets an HTTP error or an error packet.
  CloudReply Handle(const CloudRequest& request);

  KeyRegistry& key_registry() { return registry_; }
  FaultPlan& fault_plan() { return faults_; }
  const ServiceConfig& config() const { return config_; }
  // The request log, or null; the server logs there what it refuses before Handle().
  RequestLog* request_log() const { return log_; }
  // The base URL of the upload path in token answers; set once the port is known, before serving.
  void set_public_url(std::string url) { config_.public_url = std::move(url); }

 private:
  struct Exchange;
  CloudReply HandleExchange(Exchange& x);
  // The steps of an exchange; the first two return a reply when the request is refused.
  std::optional<CloudReply> ReadForm(Exchange& x);
  std::optional<CloudReply> OpenPacket(Exchange& x);
  void Answer(Exchange& x, mobile::info::Response* response);
  CloudReply Seal(Exchange& x, const mobile::info::Response& response);

  ServiceConfig config_;
  CloudDatabase* db_;
  const ServiceKeys* keys_;
  RequestLog* log_;
  KeyRegistry registry_;
  FaultPlan faults_;
  UploadDesk uploads_;
};

}  // namespace nimbix::cloud
