/*
 * Carries one request from its decoded HTTP form to a sealed reply, in either of two packet
 * versions. Handle wraps HandleExchange, which runs ReadForm, OpenPacket, Answer and Seal in that
 * order, each relying on what the earlier ones left in the Exchange. A version-6 exchange
 * registers a new key and sends it to the client; a version-11 request names such a key by its
 * identifier and is looked up in the same registry. Scripted faults are applied between these
 * steps, and the log entry grows along the way and is written once at the end.
 */
#include "handlers/cloud_service.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "faults/fault_apply.h"
#include "handlers/query_answer.h"
#include "handlers/upload_desk.h"
#include "log/message_json.h"
#include "vproto/big_endian.h"
#include "vproto/key_exchange.h"
#include "vproto/v11.h"
#include "wire/library_codec.h"
#include "wire/service_packet.h"

namespace nimbix::cloud {

namespace mi = mobile::info;

namespace {

constexpr char kInfoPart[] = "SuspiciousFileinfo";
constexpr char kDataPart[] = "SuspiciousFiledata";

// The names returned here are also the ones FaultPlan matches on, so they must agree with the
// names ParseFault accepts. Null means an unknown path.
const char* EndpointOf(const std::string& path) {
  if (path == kQueryPath) return "query";
  if (path == kTokenPath) return "token";
  if (path == kChunkUploadPath) return "upload";
  if (path == kDirectUploadPath) return "direct";
  return nullptr;
}

// Position of a file part: "SuspiciousFiledata" is 0, "SuspiciousFiledataN" is N; -1 otherwise.
long DataPartPosition(const std::string& name) {
  // The array size counts the terminating null, hence the minus one.
  const size_t prefix = sizeof(kDataPart) - 1;
  if (name.compare(0, prefix, kDataPart) != 0) return -1;
  std::string digits = name.substr(prefix);
  if (digits.empty()) return 0;
  // Refusing a leading zero gives each position a single spelling: "0" would otherwise collide
  // with the bare name, and "01" with "1". The six-digit limit keeps std::stol within the range of
  // long.
  if (digits.size() > 6 || digits[0] == '0') return -1;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  return std::stol(digits);
}

CloudReply Refuse(int status, const std::string& why, nlohmann::json* log) {
  (*log)["error"] = why;
  CloudReply r;
  r.http_status = status;
  r.content_type = "text/plain";
  r.body = why + "\n";
  return r;
}

}  // namespace

// The working state of one exchange, local to the thread that handles it. It refers to the request
// instead of copying it: packet and data_parts point into the caller's CloudRequest, which must
// outlive it.
struct CloudService::Exchange {
  explicit Exchange(const CloudRequest& r) : request(r) {}
  const CloudRequest& request;
  std::string endpoint;
  bool query = false;
  std::optional<Fault> fault;
  nlohmann::json log = nlohmann::json::object();
  // Filled as the request is read.
  const std::string* packet = nullptr;
  // The map's order puts the parts in position order, however the form listed them.
  std::map<long, const HttpPart*> data_parts;  // by position: SuspiciousFiledata, ...1, ...2
  int version = 0;
  WireKey key;          // the request's key: assigned (version 11) or fresh (version 6)
  std::string payload;  // the plain message
};

CloudService::CloudService(ServiceConfig config, CloudDatabase* db, const ServiceKeys* keys,
                           RequestLog* log)
    : config_(std::move(config)), db_(db), keys_(keys), log_(log), uploads_(&config_, db) {
  // The runtime builds the text default of RequestHeader.language on first use; build it here,
  // before the server threads share it.
  (void)mi::RequestHeader::default_instance().language();
}

CloudReply CloudService::Handle(const CloudRequest& request) {
  // Declared outside the try block so that the log gathered so far and the fault already taken
  // survive an exception.
  Exchange x(request);
  CloudReply reply;
  try {
    reply = HandleExchange(x);
  } catch (const std::exception& e) {
    // Nothing of ours throws; this is allocation failure or a library's exception.
    reply = Refuse(500, std::string("internal error: ") + e.what(), &x.log);
  }
  // Applied to refusals too, since they come back as ordinary replies. An unknown path has no
  // fault, because it is refused before one is taken.
  if (x.fault) {
    x.log["fault"] = x.fault->ToJson();
    ApplyReplyFaults(*x.fault, &reply.body, &reply.http_status, &reply.delay_ms);
  }
  // Recorded after the faults, so the log has the status and size that are really sent.
  x.log["reply"]["http_status"] = reply.http_status;
  x.log["reply"]["bytes"] = reply.body.size();
  if (log_) log_->Write(std::move(x.log));
  return reply;
}

CloudReply CloudService::HandleExchange(Exchange& x) {
  const CloudRequest& req = x.request;
  x.log["path"] = req.path;
  x.log["remote"] = req.remote_addr;
  x.log["multipart"] = req.multipart;
  const char* endpoint = EndpointOf(req.path);
  if (!endpoint) return Refuse(404, "no such endpoint", &x.log);
  x.endpoint = endpoint;
  x.query = x.endpoint == "query";
  x.log["endpoint"] = x.endpoint;
  // Taken before the request is read, so a request that is then refused uses the fault up as well.
  x.fault = faults_.Take(x.endpoint);
  // Has to precede OpenPacket: once the keys are forgotten, a version-11 request naming an earlier
  // key gets the unknown-key refusal.
  if (x.fault) ApplyRequestFaults(*x.fault, &registry_);

  if (auto refusal = ReadForm(x)) return *refusal;
  if (auto refusal = OpenPacket(x)) return *refusal;
  mi::Response response;
  Answer(x, &response);
  if (x.fault) ApplyMessageFaults(*x.fault, &response);
  // Logged after the message faults, so it shows the altered message and not what Answer produced.
  x.log["reply"]["response"] = ResponseJson(response);
  return Seal(x, response);
}

std::optional<CloudReply> CloudService::ReadForm(Exchange& x) {
  // A plain body on the query endpoint, the info part of a form elsewhere.
  const CloudRequest& req = x.request;
  if (req.multipart) {
    nlohmann::json parts = nlohmann::json::array();
    for (const HttpPart& p : req.parts)
      parts.push_back({{"name", p.name}, {"size", p.content.size()}, {"filename", p.filename}});
    x.log["parts"] = parts;
  } else {
    x.log["body_bytes"] = req.body.size();
  }
  if (x.query) {
    if (req.multipart) return Refuse(400, "the query endpoint takes a plain body", &x.log);
    x.packet = &req.body;
    return std::nullopt;
  }
  if (!req.multipart) return Refuse(400, "this endpoint takes a multipart form", &x.log);
  for (const HttpPart& p : req.parts) {
    if (p.name == kInfoPart) {
      if (x.packet) return Refuse(400, "more than one SuspiciousFileinfo part", &x.log);
      x.packet = &p.content;
      continue;
    }
    long position = DataPartPosition(p.name);
    if (position < 0) return Refuse(400, "unexpected form part \"" + p.name + "\"", &x.log);
    // Emplace fails when the position is taken, which means the same name came twice.
    if (!x.data_parts.emplace(position, &p).second)
      return Refuse(400, "repeated form part " + p.name, &x.log);
  }
  // OpenPacket dereferences the packet pointer without a check, so a form that lacks this part
  // must end here.
  if (!x.packet) return Refuse(400, "no SuspiciousFileinfo part", &x.log);
  return std::nullopt;
}

std::optional<CloudReply> CloudService::OpenPacket(Exchange& x) {
  const std::string& packet = *x.packet;
  nlohmann::json& pj = x.log["packet"];
  // The version is in byte 1, so two bytes are needed to choose a format.
  if (packet.size() < 2) return Refuse(400, "packet too short", &x.log);
  x.version = static_cast<uint8_t>(packet[1]);
  pj["version"] = x.version;
  if (x.version == kV6Version) {
    OpenedExchange opened;
    std::string why;
    // The query endpoint uses the first key slot, the other endpoints the second.
    if (!OpenExchangeRequest(packet, keys_->slots[x.query ? 0 : 1], keys_->nonce, &opened, &why))
      return Refuse(400, why, &x.log);
    pj["key_index"] = opened.key_index;
    // Only the key itself is set. Seal uses it to protect the reply, and Answer to open the
    // containers of an upload.
    x.key.key = opened.fresh_key;
    x.payload = std::move(opened.payload);
  } else if (x.version == kV11Version) {
    // The length check makes the header reads below valid. Byte 0 must also state the header's own
    // length.
    if (packet.size() < kV11HeaderLength || static_cast<uint8_t>(packet[0]) != kV11HeaderLength)
      return Refuse(400, "not a version-11 header", &x.log);
    if (static_cast<uint8_t>(packet[3]) != 3) return Refuse(400, "unsupported cipher type", &x.log);
    // The identifier is big-endian in bytes 4 and 5: 0x01 0x02 gives 258.
    x.key.id = GetBe16(reinterpret_cast<const uint8_t*>(packet.data()) + 4);
    pj["key_id"] = x.key.id;
    std::optional<AssignedKey> assigned = registry_.Find(x.key.id);
    if (!assigned) {
      // The client's key is not (or no longer) known: send it back to the key exchange.
      x.log["reply"]["status"] = 3;
      x.log["reply"]["reason"] = "unknown key";
      // Goes out with the default HTTP status 200, as the refusal is in the packet. It bypasses
      // Answer and Seal, so message and CRC faults do not touch it.
      CloudReply r;
      r.body = V11Refusal(3, x.key.id);
      if (x.fault) ApplyStatusFault(*x.fault, x.version, &r.body);
      return r;
    }
    x.key.key = assigned->key;
    x.key.lifetime_minutes = assigned->lifetime_minutes;
    if (!OpenV11(packet, x.key, &x.payload))
      return Refuse(400, "packet does not open under key " + std::to_string(x.key.id), &x.log);
  } else {
    return Refuse(400, "unknown packet version " + std::to_string(x.version), &x.log);
  }
  pj["payload_bytes"] = x.payload.size();
  return std::nullopt;
}

void CloudService::Answer(Exchange& x, mi::Response* response) {
  response->mutable_header()->set_error_code(kOk);
  mi::Request request;
  // Parsed partially and checked here, so that the runtime logs nothing for a bad message.
  if (!request.ParsePartialFromString(x.payload) || !request.IsInitialized()) {
    x.log["error"] = "payload is not a complete Request";
    // Still an ordinary reply: Seal sends this header-only message under HTTP 200.
    response->mutable_header()->set_error_code(kMalformedRequest);
    return;
  }
  x.log["request"]["header"] = RequestHeaderJson(request.header());
  x.log["request"]["body"] = RequestBodyJson(request);
  int32_t code = kOk;
  if (x.query) {
    if (!request.has_cloud_query_body()) {
      code = kWrongBody;
    } else {
      AnswerQuery(request.cloud_query_body(), db_, config_.default_verdict,
                  response->mutable_cloud_query_body());
    }
  } else if (x.endpoint == "token") {
    if (!request.has_token_body()) {
      code = kWrongBody;
    } else {
      nlohmann::json notes;
      code = uploads_.AnswerToken(request.token_body(), response->mutable_token_body(), &notes);
      // mutable_token_body() created the body before the outcome was known; clearing it leaves
      // only the header with the error code.
      if (code != kOk) response->clear_token_body();
      x.log["token"] = notes;
    }
  } else {
    // The containers of the file parts are enciphered with this request's key.
    std::vector<std::optional<std::string>> packages;
    nlohmann::json containers = nlohmann::json::array();
    for (const auto& [position, part] : x.data_parts) {
      std::string package;
      bool opened = OpenV11(part->content, x.key, &package);
      containers.push_back(
          {{"part", part->name}, {"bytes", part->content.size()}, {"opened", opened}});
      // A container that does not open keeps its place as an empty entry, so the later ones do not
      // shift: if the second of three fails, the list is first, nothing, third.
      packages.push_back(opened ? std::optional<std::string>(std::move(package)) : std::nullopt);
    }
    if (!containers.empty()) x.log["containers"] = containers;
    if (!request.has_upload_body()) {
      code = kWrongBody;
    } else {
      nlohmann::json notes;
      code = uploads_.AcceptChunks(request.upload_body(), x.endpoint == "direct", packages, &notes);
      x.log["chunks"] = notes;
    }
    // Set for a wrong body too, so the upload body and the header report the same code.
    response->mutable_upload_body()->set_result_code(code);
  }
  response->mutable_header()->set_error_code(code);
}

CloudReply CloudService::Seal(Exchange& x, const mi::Response& response) {
  std::string message;
  // Partial serialisation lets a message through whose required field was dropped by a fault.
  if (!response.SerializePartialToString(&message))
    return Refuse(500, "cannot serialise the reply", &x.log);
  CloudReply reply;
  if (x.version == kV6Version) {
    AssignedKey assigned;
    // Each version-6 reply assigns a new key, even when the message reports an error. The reply
    // itself is sealed with the client's fresh key, since the client does not have the new one
    // yet.
    if (!registry_.Assign(config_.key_lifetime_minutes, &assigned))
      return Refuse(500, "no random key", &x.log);
    WireKey wire{assigned.id, assigned.key, assigned.lifetime_minutes};
    if (!SealExchangeReply(x.key.key, wire, message, &reply.body))
      return Refuse(500, "cannot seal the reply", &x.log);
    x.log["reply"]["assigned_key_id"] = assigned.id;
    x.log["reply"]["key_lifetime"] = assigned.lifetime_minutes;
  } else if (!SealV11(message, x.key, &reply.body)) {
    return Refuse(500, "cannot seal the reply", &x.log);
  }
  x.log["reply"]["packet_version"] = x.version;

  // These faults edit packet bytes that exist only once the reply is sealed.
  if (x.fault) {
    if (std::optional<uint8_t> status = ApplyStatusFault(*x.fault, x.version, &reply.body))
      x.log["reply"]["status"] = *status;
    ApplyCrcFault(*x.fault, x.version, &reply.body);
  }
  return reply;
}

}  // namespace nimbix::cloud
