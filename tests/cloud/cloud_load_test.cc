// Many clients at once over the real HTTP server, queries and chunked uploads, while stalled
// connections sit on it: every good exchange is answered within a bound and none is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "http_test_support.h"
#include "util/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;
using test::LibraryClient;
using test::SecondsSince;

TEST(CloudLoad, ManyClientsBesideStalledConnectionsAreAllAnsweredInTime) {
  constexpr uint32_t kChunk = 1024;
  test::ServiceHarness h(kChunk);
  HttpSettings settings = test::TestSettings(3);
  settings.header_timeout_s = 60;  // the stalled connections outlast the test
  settings.read_timeout_s = 60;
  test::RunningServer server(&h.service(), settings);

  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int fd = test::ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::SendAll(
        fd, i % 2 ? "POST /MobiVirusCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\nab"
                  : "POST /MobiVirusUpload.php HTTP/1.1\r\nHost: x\r\n"));
    stalled.push_back(fd);
  }

  constexpr int kClients = 12;
  constexpr int kQueries = 5;
  constexpr int kChunks = 2;
  std::atomic<int> failures{0};
  std::mutex slowest_mutex;
  double slowest = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      LibraryClient client(h.keys());
      httplib::Client http("127.0.0.1", server.port());
      http.set_read_timeout(20, 0);
      auto timed = [&](const std::string& path, const mi::Request& request, mi::Response* r) {
        auto start = test::Clock::now();
        bool ok = test::ExchangeOverHttp(client, http, path, request, r);
        std::lock_guard<std::mutex> lock(slowest_mutex);
        slowest = std::max(slowest, SecondsSince(start));
        return ok;
      };
      for (int round = 0; round < kQueries; ++round) {
        mi::Response r;
        const int id = t * 100 + round;
        if (!timed(kQueryPath, test::QueryRequest(id), &r) ||
            r.cloud_query_body().app_infos_size() != 1 ||
            r.cloud_query_body().app_infos(0).id() != id)
          ++failures;
      }
      // A file of its own, uploaded in chunks.
      std::string content(kChunk * kChunks, static_cast<char>('A' + t));
      for (uint32_t index = 1; index <= kChunks; ++index) {
        mi::Response answer;
        if (!timed(kTokenPath, test::TokenRequest(content), &answer) ||
            answer.token_body().app_infos(0).chunk_index() != index) {
          ++failures;
          return;
        }
        const mi::Request up =
            test::ChunkUploadRequest(content, kChunk, index, kChunks, h.dir().path());
        mi::Response done;
        if (!timed(kChunkUploadPath, up, &done) || done.header().error_code() != 0) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  // Generous for sanitizer builds on two cores; a stalled connection holding a worker would
  // cost the header or body limit (a minute) instead.
  EXPECT_LT(slowest, 5.0);
  for (int t = 0; t < kClients; ++t) {
    auto plan = h.db().FindUpload(HexLower(Sha1Of(std::string(kChunk * kChunks, 'A' + t))));
    ASSERT_TRUE(plan) << t;
    EXPECT_TRUE(plan->complete) << t;
  }
  // Every exchange was logged once; the stalled connections logged nothing.
  EXPECT_EQ(h.Log().size(), static_cast<size_t>(kClients * (kQueries + 2 * kChunks)));
  EXPECT_LT(server.Stop(), 1.0);
  for (int fd : stalled) close(fd);
}

}  // namespace
}  // namespace nimbix::cloud
