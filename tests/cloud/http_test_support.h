// The real HTTP server of nimbix-cloud in-process on a free loopback port, raw sockets for
// clients that misbehave, and the library's exchange carried over HTTP.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "service_harness.h"

namespace nimbix::cloud::test {

// A CloudHttpServer serving on its own thread until Stop() or destruction.
class RunningServer {
 public:
  RunningServer(CloudService* service, HttpSettings settings);
  ~RunningServer();
  int port() const { return port_; }
  // Stops the server and returns how long Stop() took until Run() returned, in seconds.
  double Stop();

 private:
  CloudHttpServer server_;
  int port_ = -1;
  bool run_ok_ = false;
  std::thread thread_;
};

// Settings for a test server: loopback, a free port, the control endpoint, short limits.
HttpSettings TestSettings(int threads = 2);

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Sends every byte; false on failure (the peer closed).
bool SendAll(int fd, const std::string& bytes);

struct ReadOutcome {
  std::string bytes;    // what arrived before the end or the time-out
  bool closed = false;  // the peer closed (EOF or reset) within the time
};
// Reads until the peer closes the connection or timeout_ms pass.
ReadOutcome ReadUntilClosed(int fd, int timeout_ms);

// Number of HTTP/1.1 responses (status lines) in bytes.
size_t CountResponses(const std::string& bytes);

// The library's exchange over HTTP: packs as the library does, posts a plain body to the query
// endpoint and a form (info part only) elsewhere, and decodes. False when any step fails.
bool ExchangeOverHttp(LibraryClient& client, httplib::Client& http, const std::string& path,
                      const mobile::info::Request& request, mobile::info::Response* response);

// A one-item query request with the given id.
mobile::info::Request QueryRequest(int id);

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace nimbix::cloud::test
