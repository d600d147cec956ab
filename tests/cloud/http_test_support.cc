/*
 * Runs a real server on a background thread and gives tests the client side of the connection,
 * either as raw sockets or as the library's packed messages over HTTP. A test builds a
 * RunningServer, usually from TestSettings, and connects to the port that Bind reported. Raw bytes
 * then go out through SendAll and come back through ReadUntilClosed, whose result CountResponses
 * can split into replies. Stop ends the serving thread and joins it, and the destructor does so if
 * the test has not.
 */
#include "http_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbix::cloud::test {

namespace mi = mobile::info;

RunningServer::RunningServer(CloudService* service, HttpSettings settings)
    : server_(service, std::move(settings)) {
  std::string error;
  port_ = server_.Bind(&error);
  EXPECT_GT(port_, 0) << error;
  // The socket listens from Bind on: clients may connect before Run() has started.
  thread_ = std::thread([this] { run_ok_ = server_.Run(); });
}

// After an explicit Stop the thread is no longer joinable, and joining it a second time would
// throw.
RunningServer::~RunningServer() {
  if (thread_.joinable()) Stop();
}

double RunningServer::Stop() {
  auto start = Clock::now();
  server_.Stop();
  // run_ok_ is written by the serving thread without a lock, so it may be read only after this
  // join.
  thread_.join();
  EXPECT_TRUE(run_ok_);
  return SecondsSince(start);
}

// Port 0 lets the system pick a free port, so test servers can run side by side.
HttpSettings TestSettings(int threads) {
  HttpSettings s;
  s.listen = "127.0.0.1";
  s.port = 0;
  s.threads = threads;
  s.header_timeout_s = 1;
  s.read_timeout_s = 2;
  s.enable_control = true;
  return s;
}

// The caller owns the returned descriptor and has to close it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process. send may take fewer bytes than offered, hence the loop.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

ReadOutcome ReadUntilClosed(int fd, int timeout_ms) {
  ReadOutcome out;
  // The deadline is fixed once, so a peer that trickles bytes cannot extend the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed,
    // and the bytes read so far are kept.
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
}

size_t CountResponses(const std::string& bytes) {
  // The bodies in these tests never hold a status line's text; a JSON body does not end in a
  // line end, so the next status line may follow it directly.
  size_t count = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

bool ExchangeOverHttp(LibraryClient& client, httplib::Client& http, const std::string& path,
                      const mi::Request& request, mi::Response* response) {
  const bool query = path == kQueryPath;
  std::string packet;
  if (!client.Pack(query ? 0 : 1, LibraryClient::Encode(request), &packet)) return false;
  httplib::Result res =
      query ? http.Post(path.c_str(), packet, "application/octet-stream")
            : http.Post(path.c_str(),
                        httplib::MultipartFormDataItems{{"SuspiciousFileinfo", packet, "", ""}});
  std::string payload;
  if (!res || res->status != 200 || !client.Unpack(res->body, &payload)) return false;
  return LibraryClient::Decode(payload, response);
}

mi::Request QueryRequest(int id) {
  mi::Request q;
  FillHeader(&q);
  auto* part = q.mutable_cloud_query_body()->add_app_infos();
  part->set_id(id);
  // Twenty bytes is the length of a SHA-1, and the mask keeps the fill byte within 0 to 127. Id 3
  // gives twenty bytes of 0x03; ids 128 apart share the same value.
  part->set_mf_sha1(std::string(20, static_cast<char>(id & 0x7f)));
  return q;
}

}  // namespace nimbix::cloud::test
