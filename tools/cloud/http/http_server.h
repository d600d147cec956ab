// The HTTP side of the service on libmicrohttpd: the endpoints, a fixed pool of event-driven
// threads, a request size limit and, when enabled, the fault-injection control endpoint for
// loopback clients. A connection holds no thread while it waits for its client, so a client
// that stalls costs a socket, not a worker; header and body reads each have their own time
// limit, and a connection is closed after any refusal or time-out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "handlers/cloud_service.h"

struct MHD_Daemon;

namespace nimbix::cloud {

struct HttpSettings {
  std::string listen = "127.0.0.1";
  int port = 18080;  // 0 picks a free port
  int threads = 8;
  size_t max_request_bytes = 64u << 20;
  int read_timeout_s = 30;   // the longest silence while a body arrives
  int header_timeout_s = 5;  // the longest silence before a request's headers are complete
  bool enable_control = false;
};

class ReplyDelayer;

class CloudHttpServer {
 public:
  CloudHttpServer(CloudService* service, HttpSettings settings);
  ~CloudHttpServer();
  CloudHttpServer(const CloudHttpServer&) = delete;
  CloudHttpServer& operator=(const CloudHttpServer&) = delete;

  // Binds the listening socket; returns the port (the chosen one for port 0), or -1 with *error
  // naming the cause (a port that another process holds is refused, never shared).
  int Bind(std::string* error);
  // Serves until Stop(); false when the server could not run.
  bool Run();
  // Safe from any thread, also before Run() starts. Run() then closes the listening socket and
  // every connection, whatever their clients do, and returns.
  void Stop();

  // The request handling behind the daemon's callbacks (public for them only).
  struct Connection;
  int OnRequest(void* connection, const char* url, const char* method, const char* upload_data,
                size_t* upload_data_size, void** state);
  void OnCompleted(void* connection, void** state, int termination);
  void OnDaemonMessage(const std::string& message);

 private:
  int Answer(void* connection, Connection* c);
  void LogRefusal(const Connection& c, int status, const std::string& why);

  CloudService* service_;
  HttpSettings settings_;
  int listen_fd_ = -1;
  std::unique_ptr<ReplyDelayer> delayer_;
  std::mutex mutex_;
  std::condition_variable stop_requested_cv_;
  bool stop_requested_ = false;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(const std::string& address);

}  // namespace nimbix::cloud
