// The server threads share one service: concurrent key exchanges, queries and chunk uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_harness.h"
#include "util/hex.h"
#include "wire/library_codec.h"

namespace nimbix::cloud {
namespace {

namespace mi = mobile::info;
using test::LibraryClient;
using test::ServiceHarness;

TEST(CloudConcurrency, ClientsOnManyThreadsEachGetTheirOwnKeyAndAnswers) {
  ServiceHarness h(1024);
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LibraryClient client(h.keys());
      // A file of its own per thread, uploaded in chunks between the queries.
      std::string content(3000, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        mi::Request q;
        test::FillHeader(&q);
        auto* part = q.mutable_cloud_query_body()->add_app_infos();
        part->set_id(t * 1000 + round);
        part->set_mf_sha1(std::string(20, static_cast<char>(t)));
        mi::Response r;
        if (!client.Exchange(h, kQueryPath, q, &r) || r.cloud_query_body().app_infos_size() != 1 ||
            r.cloud_query_body().app_infos(0).id() != t * 1000 + round)
          ++failures;
      }
      for (uint32_t index = 1; index <= 3; ++index) {
        mi::Response answer;
        if (!client.Exchange(h, kTokenPath, test::TokenRequest(content), &answer) ||
            answer.token_body().app_infos(0).chunk_index() != index) {
          ++failures;
          return;
        }
        const mi::Request up = test::ChunkUploadRequest(content, 1024, index, 3, h.dir().path());
        mi::Response done;
        if (!client.Exchange(h, kChunkUploadPath, up, &done) || done.header().error_code() != 0)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Two key exchanges per client (query slot and upload slot), each with its own key.
  EXPECT_EQ(h.service().key_registry().size(), 2u * kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::string content(3000, static_cast<char>('a' + t));
    auto plan = h.db().FindUpload(HexLower(Sha1Of(content)));
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->complete) << t;
  }
  EXPECT_EQ(h.Log().size(), static_cast<size_t>(kThreads * (kRounds + 6)));
}

}  // namespace
}  // namespace nimbix::cloud
