#include "http/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace nimbix::cloud {

namespace {

CloudRequest ToCloudRequest(const httplib::Request& req) {
  CloudRequest r;
  r.path = req.path;
  r.remote_addr = req.remote_addr;
  r.multipart = req.is_multipart_form_data();
  if (r.multipart) {
    for (const auto& [name, part] : req.files)
      r.parts.push_back({name, part.filename, part.content});
  } else {
    r.body = req.body;
  }
  return r;
}

void SendJson(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  if (address == "::1") return true;
  const std::string mapped = "::ffff:";
  std::string v4 =
      address.compare(0, mapped.size(), mapped) == 0 ? address.substr(mapped.size()) : address;
  return v4.compare(0, 4, "127.") == 0;
}

CloudHttpServer::CloudHttpServer(CloudService* service, HttpSettings settings)
    : service_(service),
      settings_(std::move(settings)),
      server_(std::make_unique<httplib::Server>()) {
  int threads = settings_.threads < 1 ? 1 : settings_.threads;
  server_->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  server_->set_payload_max_length(settings_.max_request_bytes);
  // httplib's default sets SO_REUSEPORT, which lets a second service bind the same port and
  // take half of the clients; SO_REUSEADDR alone still allows a restart over TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // cpp-httplib checks the size limit against Content-Length only: a chunked body, or one read
  // until the connection closes, would be taken whatever its size. The library's client always
  // declares the length, so such a request is refused before its body is read.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool body_method =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "PRI";
    if (!req.has_header("Transfer-Encoding") && (!body_method || req.has_header("Content-Length")))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 411;
    res.set_header("Connection", "close");
    res.set_content("a request body must declare its Content-Length\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_read_timeout(settings_.read_timeout_s, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    CloudReply reply = service_->Handle(ToCloudRequest(req));
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.http_status;
    res.set_content(reply.body, reply.content_type.c_str());
  };
  for (const char* path : {kTokenPath, kDirectUploadPath, kChunkUploadPath})
    server_->Post(path, handler);
  // The query route reads its body itself: before any plain handler runs, this build of
  // httplib refuses a body labelled application/x-www-form-urlencoded (the label libcurl puts
  // on a plain post) above 8 KiB, whatever the payload limit says. The limit still applies.
  server_->Post(kQueryPath, [handler](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& read) {
    httplib::Request whole = req;
    bool complete = false;
    if (req.is_multipart_form_data()) {
      // Read as httplib reads a form, so that the service can log and refuse it: a plain
      // reader on a form request would call an empty part callback and throw.
      auto current = whole.files.end();
      complete = read(
          [&](const httplib::MultipartFormData& part) {
            current = whole.files.emplace(part.name, part);
            return true;
          },
          [&](const char* data, size_t n) {
            if (current == whole.files.end()) return false;
            current->second.content.append(data, n);
            return true;
          });
    } else {
      complete = read([&whole](const char* data, size_t n) {
        whole.body.append(data, n);
        return true;
      });
    }
    // A body over the limit or cut short is answered as httplib judged it (413 or 400).
    if (!complete) {
      if (res.status < 400) res.status = 400;
      return;
    }
    handler(whole, res);
  });
  if (settings_.enable_control) RegisterControl();
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
      });
}

CloudHttpServer::~CloudHttpServer() = default;

void CloudHttpServer::RegisterControl() {
  // Every control request must come from this machine; the paths do not exist otherwise.
  auto guard = [](const httplib::Request& req, httplib::Response& res) {
    if (IsLoopbackAddress(req.remote_addr)) return true;
    SendJson(res, 403, {{"error", "control requests are accepted from loopback clients only"}});
    return false;
  };
  server_->Post(
      "/control/faults", [this, guard](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return;
        nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded()) return SendJson(res, 400, {{"error", "body is not JSON"}});
        if (!j.is_array()) j = nlohmann::json::array({j});
        std::vector<Fault> faults;
        for (const auto& item : j) {
          Fault f;
          std::string error;
          if (!ParseFault(item, &f, &error)) return SendJson(res, 400, {{"error", error}});
          faults.push_back(f);
        }
        service_->fault_plan().Add(faults);
        SendJson(res, 200,
                 {{"queued", faults.size()}, {"pending", service_->fault_plan().Pending().size()}});
      });
  server_->Get("/control/faults",
               [this, guard](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res)) return;
                 nlohmann::json list = nlohmann::json::array();
                 for (const Fault& f : service_->fault_plan().Pending()) list.push_back(f.ToJson());
                 SendJson(res, 200, {{"pending", list}});
               });
  server_->Delete("/control/faults",
                  [this, guard](const httplib::Request& req, httplib::Response& res) {
                    if (!guard(req, res)) return;
                    service_->fault_plan().Clear();
                    SendJson(res, 200, {{"pending", 0}});
                  });
  server_->Post("/control/forget-keys",
                [this, guard](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  size_t n = service_->key_registry().size();
                  service_->key_registry().ForgetAll();
                  SendJson(res, 200, {{"forgotten", n}});
                });
  server_->Get("/control/status",
               [this, guard](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res)) return;
                 SendJson(res, 200,
                          {{"keys", service_->key_registry().size()},
                           {"pending_faults", service_->fault_plan().Pending().size()}});
               });
}

int CloudHttpServer::Bind(std::string* error) {
  errno = 0;
  int port = settings_.port == 0 ? server_->bind_to_any_port(settings_.listen.c_str())
             : server_->bind_to_port(settings_.listen.c_str(), settings_.port) ? settings_.port
                                                                               : -1;
  if (port >= 0) return port;
  const int cause = errno;
  const std::string where = settings_.listen + ":" + std::to_string(settings_.port);
  if (cause == EADDRINUSE) {
    *error = "port " + std::to_string(settings_.port) +
             " is already in use (another process "
             "listens on " +
             where + ")";
  } else {
    *error = "cannot listen on " + where;
    if (cause != 0) *error += std::string(": ") + std::strerror(cause);
  }
  return -1;
}

bool CloudHttpServer::Run() {
  return server_->listen_after_bind();
}

void CloudHttpServer::Stop() {
  server_->stop();
}

}  // namespace nimbix::cloud
