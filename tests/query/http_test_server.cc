/*
 * Runs a real HTTP server on a free loopback port for the client tests. The constructor registers
 * the handlers, binds the port and returns once the server thread is running, so Url() is usable
 * at once. Handlers log each request before they answer, on the server's threads, while tests read
 * copies; lock_ guards the log and the release flag.
 */
#include "http_test_server.h"

#include <chrono>

namespace nimbix::test {

HttpTestServer::HttpTestServer() {
  server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.set_content("echo:" + req.body, "application/octet-stream");
  });
  server_.Post(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_content("status body", "text/plain");
  });
  server_.Post("/empty", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = 200;
  });
  server_.Post(R"(/big/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::string body(std::stoul(req.matches[1]), '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    res.set_content(body, "application/octet-stream");
  });
  server_.Post("/slow", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    // Taken only after Record, which locks the same non-recursive mutex. The wait gives the lock
    // up, so other requests can still be logged meanwhile.
    std::unique_lock<std::mutex> guard(lock_);
    released_cv_.wait_for(guard, std::chrono::seconds(10), [this] { return released_; });
    res.set_content("late", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost and leave the thread running.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpTestServer::~HttpTestServer() {
  // Comes first, since a handler held in /slow would delay the join by up to ten seconds.
  Release();
  server_.stop();
  thread_.join();
}

std::string HttpTestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::Record(const httplib::Request& request) {
  RecordedRequest r;
  r.path = request.path;
  r.body = request.body;
  r.headers = request.headers;
  for (const auto& [name, file] : request.files) {
    r.form.emplace(name, RecordedRequest::Part{file.content, file.filename});
  }
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(std::move(r));
}

std::vector<RecordedRequest> HttpTestServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void HttpTestServer::Release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Never reset, so later /slow requests are answered at once.
    released_ = true;
  }
  released_cv_.notify_all();
}

}  // namespace nimbix::test
