// The real HTTP server under clients that stall, cut their bodies short or send what is refused:
// none of them holds a worker, every refusal is logged and closes its connection, and Stop()
// returns within a second whatever the clients do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "http_test_support.h"

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;
using test::ConnectLoopback;
using test::LibraryClient;
using test::ReadUntilClosed;
using test::RunningServer;
using test::SecondsSince;
using test::SendAll;
using test::ServiceHarness;

// Open sockets, closed when the test ends.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
  int Open(int port, const std::string& first_bytes) {
    int fd = ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_TRUE(SendAll(fd, first_bytes));
      fds.push_back(fd);
    }
    return fd;
  }
  std::vector<int> fds;
};

const std::string kStalledBody =
    "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n0123456789";
const std::string kStalledHeaders = "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Le";

// Log entries whose "error" contains the text.
std::vector<nlohmann::json> ErrorsContaining(const std::vector<nlohmann::json>& log,
                                             const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : log)
    if (line.contains("error") && line["error"].get<std::string>().find(text) != std::string::npos)
      out.push_back(line);
  return out;
}

TEST(CloudHttp, StalledClientsHoldNoWorkerAndAGoodQueryIsAnsweredPromptly) {
  ServiceHarness h;
  HttpSettings settings = test::TestSettings(2);
  settings.header_timeout_s = 30;  // the stalls last the whole test
  settings.read_timeout_s = 30;
  RunningServer server(&h.service(), settings);
  Sockets stalled;
  // Twice as many stalled clients as workers, half promising a body, half mid-headers.
  for (int i = 0; i < 4; ++i) {
    stalled.Open(server.port(), kStalledBody);
    stalled.Open(server.port(), kStalledHeaders);
  }
  LibraryClient client(h.keys());
  httplib::Client http("127.0.0.1", server.port());
  http.set_read_timeout(5, 0);
  for (int round = 0; round < 3; ++round) {
    auto start = test::Clock::now();
    mi::Response response;
    ASSERT_TRUE(
        test::ExchangeOverHttp(client, http, kQueryPath, test::QueryRequest(round), &response));
    EXPECT_LT(SecondsSince(start), 1.0) << round;
    ASSERT_EQ(response.cloud_query_body().app_infos_size(), 1);
    EXPECT_EQ(response.cloud_query_body().app_infos(0).id(), round);
  }
}

TEST(CloudHttp, HeadersAndBodiesEachHaveTheirOwnTimeLimit) {
  ServiceHarness h;
  HttpSettings settings = test::TestSettings(2);
  settings.header_timeout_s = 1;
  settings.read_timeout_s = 3;
  RunningServer server(&h.service(), settings);
  Sockets s;
  auto start = test::Clock::now();
  int headers = s.Open(server.port(), kStalledHeaders);
  int body = s.Open(server.port(), kStalledBody);
  // Headers that never complete are cut off at the header limit ...
  test::ReadOutcome cut = ReadUntilClosed(headers, 2500);
  EXPECT_TRUE(cut.closed);
  EXPECT_TRUE(cut.bytes.empty()) << cut.bytes;
  EXPECT_LT(SecondsSince(start), 2.5);
  // ... while a body that has started still has the body limit; each silence of less than it
  // keeps the connection.
  EXPECT_FALSE(ReadUntilClosed(body, 500).closed);
  EXPECT_TRUE(SendAll(body, "more"));
  test::ReadOutcome late = ReadUntilClosed(body, 6000);
  EXPECT_TRUE(late.closed);
  EXPECT_GT(SecondsSince(start), 3.0);
  auto logged = ErrorsContaining(h.Log(), "cut short at 14 of 5000 bytes (the read timed out)");
  EXPECT_EQ(logged.size(), 1u);
}

TEST(CloudHttp, ABodyCutShortNeverLetsWhatFollowsBeReadAsANewRequest) {
  ServiceHarness h;
  HttpSettings settings = test::TestSettings(2);
  settings.read_timeout_s = 1;
  RunningServer server(&h.service(), settings);
  Sockets s;
  // The body promises 100 bytes; a whole request follows within them, then silence.
  const std::string inner = "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  int fd =
      s.Open(server.port(),
             "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + inner);
  test::ReadOutcome first = ReadUntilClosed(fd, 3000);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.bytes, "");
  // Bytes after the time-out are not answered: the connection is gone.
  (void)SendAll(fd, inner);
  test::ReadOutcome after = ReadUntilClosed(fd, 1000);
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(after.bytes, "");
  auto log = h.Log();
  EXPECT_TRUE(ErrorsContaining(log, "no such endpoint").empty());
  EXPECT_EQ(
      ErrorsContaining(log, "cut short at " + std::to_string(inner.size()) + " of 100").size(), 1u);
  // The same cut when the client goes away instead.
  int gone = s.Open(server.port(),
                    "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  shutdown(gone, SHUT_WR);
  EXPECT_TRUE(ReadUntilClosed(gone, 3000).closed);
  EXPECT_EQ(ErrorsContaining(h.Log(), "cut short at 3 of 100").size(), 1u);
}

TEST(CloudHttp, EveryRefusalIsLoggedWithItsReasonAndClosesTheConnection) {
  ServiceHarness h;
  HttpSettings settings = test::TestSettings(2);
  settings.max_request_bytes = 4096;
  RunningServer server(&h.service(), settings);
  // Each request is followed at once by a good one on the same connection: after the refusal
  // that one is never answered.
  const std::string follower = "GET /control/status HTTP/1.1\r\nHost: x\r\n\r\n";
  // A request with its Content-Length.
  auto post = [](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string form = "Content-Type: multipart/form-data";
  struct Case {
    std::string request;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {post("/nowhere", "", ""), 404, "no such endpoint"},
      {"POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413,
       "the body of 5000 bytes is over the limit of 4096"},
      {"POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       411, "must declare its Content-Length"},
      {post(kTokenPath, form + "\r\n", "abcd"), 400, "the form's boundary does not parse"},
      {post(kTokenPath, form + "; boundary=\"b\r\n", "abcd"), 400,
       "the form's boundary does not parse"},
      {post(kTokenPath, form + "; boundary=zz\r\n",
            "--zz\r\nContent-Disposition: form-data; name=\"SuspiciousFileinfo\"\r\n\r\nab"),
       400, "the form is cut short"},
      {post("/control/faults", "", "{\"garbage_bytes\":4294967297}"), 400,
       "\"garbage_bytes\": 4294967297 is outside 0..1048576"},
      {post(kQueryPath, "", "x"), 400, "packet too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t logged_before = h.Log().size();
    Sockets s;
    int fd = s.Open(server.port(), c.request + follower);
    test::ReadOutcome got = ReadUntilClosed(fd, 3000);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(test::CountResponses(got.bytes), 1u) << got.bytes;
    auto log = h.Log();
    ASSERT_EQ(log.size(), logged_before + 1);
    EXPECT_EQ(log.back()["reply"]["http_status"], c.status);
    EXPECT_NE(log.back()["error"].get<std::string>().find(c.reason), std::string::npos)
        << log.back().dump();
  }
  // A good answer keeps the connection for the next request (within the header limit, 1 s).
  Sockets s;
  int fd = s.Open(server.port(), follower + follower);
  test::ReadOutcome kept = ReadUntilClosed(fd, 600);
  EXPECT_FALSE(kept.closed);
  EXPECT_EQ(test::CountResponses(kept.bytes), 2u) << kept.bytes;
}

TEST(CloudHttp, StopReturnsWithinASecondWhateverTheClientsDo) {
  ServiceHarness h;
  HttpSettings settings = test::TestSettings(2);
  settings.header_timeout_s = 60;
  settings.read_timeout_s = 60;
  auto server = std::make_unique<RunningServer>(&h.service(), settings);
  Sockets s;
  for (int i = 0; i < 3; ++i) {
    s.Open(server->port(), kStalledBody);
    s.Open(server->port(), kStalledHeaders);
    s.Open(server->port(), "");  // connected, silent
  }
  // A reply that a fault holds back for a minute is in flight too.
  Fault hold;
  hold.endpoint = "query";
  hold.delay_ms = 60000;
  h.service().fault_plan().Add({hold});
  std::thread delayed([&] {
    httplib::Client http("127.0.0.1", server->port());
    http.set_read_timeout(10, 0);
    (void)http.Post(kQueryPath, std::string(10, 'x'), "application/octet-stream");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(server->Stop(), 1.0);
  // Every connection was closed, not left for the client to time out.
  for (int fd : s.fds) EXPECT_TRUE(ReadUntilClosed(fd, 500).closed);
  delayed.join();
}

}  // namespace
}  // namespace nimbix::cloud
