// Fuzzes nimbix-cloud's whole HTTP path: the input is sent as raw bytes over a loopback
// connection to the real server (libmicrohttpd's request parsing, the routing, the size and
// length checks, the multipart form reader, the control endpoint and the request handling),
// then the client closes its side and reads whatever comes back.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cloud_service_state.h"
#include "http/http_server.h"

namespace {

using namespace nimbix::cloud;

struct Server {
  fuzz::ServiceState* state = nullptr;
  CloudHttpServer* http = nullptr;
  int port = -1;
};

Server* Start() {
  auto* s = new Server;
  s->state = fuzz::MakeServiceState("nimbix-cloud-http-fuzz");
  HttpSettings settings;
  settings.listen = "127.0.0.1";
  settings.port = 0;
  settings.threads = 2;
  settings.header_timeout_s = 1;
  settings.read_timeout_s = 1;
  settings.max_request_bytes = 1 << 16;
  settings.enable_control = true;
  s->http = new CloudHttpServer(s->state->service.get(), settings);
  std::string error;
  s->port = s->http->Bind(&error);
  if (s->port <= 0) std::abort();
  // Serves until the process ends.
  std::thread([s] { s->http->Run(); }).detach();
  return s;
}

// A connection to the server from the next of many loopback addresses. The server closes first
// on a refusal, and each of its TIME_WAIT sockets holds its address pair for a minute; one
// client address has about 28,000 ports, which hundreds of inputs a second use up within a
// minute. A connect that fails is tried again; the run aborts, naming the error, only when the
// server cannot be reached at all.
int Connect(int port) {
  static uint32_t next = 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    // Closed with a reset, so that the client side leaves no TIME_WAIT socket behind.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | (1u << 16) | (next++ % 60000u + 2u));  // 127.1.x.y
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      return fd;
    }
    error = errno;
    close(fd);
    usleep(10000);
  }
  std::fprintf(stderr, "cloud_http: cannot reach the server: %s\n", std::strerror(error));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* s = Start();
  const int fd = Connect(s->port);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a refusal)
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // A refusal closes at once; a kept-alive connection is left after a short quiet (the server
  // does not always see a half-close before its header limit), and so is a reply that a fault
  // delays, which stays suspended in the server until its time.
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30) <= 0) break;
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  close(fd);
  // Queued faults are for the input that queued them.
  s->state->service->fault_plan().Clear();
  return 0;
}
