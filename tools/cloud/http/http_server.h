// The HTTP side of the service on cpp-httplib: the endpoints, a bounded thread pool, a request
// size limit and, when enabled, the fault-injection control endpoint for loopback clients.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "handlers/cloud_service.h"

namespace httplib {
class Server;
}

namespace nimbix::cloud {

struct HttpSettings {
  std::string listen = "127.0.0.1";
  int port = 18080;  // 0 picks a free port
  int threads = 8;
  size_t max_request_bytes = 64u << 20;
  int read_timeout_s = 30;
  bool enable_control = false;
};

class CloudHttpServer {
 public:
  CloudHttpServer(CloudService* service, HttpSettings settings);
  ~CloudHttpServer();

  // Binds the listening socket; returns the port (the chosen one for port 0), or -1 with *error
  // naming the cause (a port that another process holds is refused, never shared).
  int Bind(std::string* error);
  // Serves until Stop(); false when the server could not run.
  bool Run();
  // Safe from any thread, also before Run() starts.
  void Stop();

 private:
  void RegisterControl();

  CloudService* service_;
  HttpSettings settings_;
  std::unique_ptr<httplib::Server> server_;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(const std::string& address);

}  // namespace nimbix::cloud
