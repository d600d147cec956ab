// Several hosts threads at once: racing network-library initialisation, sessions querying in
// parallel from a fresh key slot, and a cancel from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace nimbix::e2e {
namespace {

constexpr int kThreads = 6;
constexpr int kQueriesPerThread = 5;

class QueryConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Under ThreadSanitizer the service inherits this process's options. It runs its HTTP
    // server in a prebuilt (uninstrumented) library whose calls into intercepted functions
    // would be reported as races of the service; they are not what this test checks.
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string service_options =
        std::string(options != nullptr ? options : "") + ":ignore_noninstrumented_modules=1";
    setenv("TSAN_OPTIONS", service_options.c_str(), 1);
    cloud_ = new test::CloudFixture();
    ASSERT_TRUE(cloud_->Start()) << cloud_->error();
    ASSERT_TRUE(cloud_->AddVerdict("mf_sha1", FixtureMfSha1("apksigner_rsa_v1.apk"),
                                   {"level=30", "trojan-name=Apk.Thirty"}));
    ASSERT_TRUE(cloud_->AddVerdict("mf_sha1", FixtureMfSha1("jarsigner_ec.apk"),
                                   {"level=60", "trojan-name=Apk.Sixty"}));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  static test::CloudFixture* cloud_;
};

test::CloudFixture* QueryConcurrencyTest::cloud_ = nullptr;

// Starts the threads together, so that their first steps really overlap.
template <typename Body>
void RunTogether(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(QueryConcurrencyTest, InitialisationRacesLoadTheNetworkLibraryOnce) {
  std::atomic<int> loaded{0};
  const std::u16string path = U16(NIMBIX_NETLIB_PATH);
  RunTogether(8, [&](int) { loaded += InitTavrixNetBaseDll(path.c_str()); });
  EXPECT_EQ(loaded.load(), 8);
}

TEST_F(QueryConcurrencyTest, SessionsOnSeveralThreadsGetTheirOwnVerdicts) {
  ASSERT_TRUE(LoadNetworkLibrary());
  ForgetClientKey();
  const size_t log_start = cloud_->ReadLog().size();
  std::atomic<int> failures{0};
  RunTogether(kThreads, [&](int i) {
    Session session = NewSession(cloud_->QueryUrl());
    // Odd threads ask about the other APK, so answers cannot be swapped unnoticed.
    const bool odd = i % 2 == 1;
    Item item = ApkItem(FixtureApk(odd ? "jarsigner_ec.apk" : "apksigner_rsa_v1.apk"));
    Item unknown = TeloItem("/thread/" + std::to_string(i), static_cast<uint64_t>(i));
    Array array = ArrayOf({&item, &unknown});
    for (int q = 0; q < kQueriesPerThread; ++q) {
      if (CloudQueryNetQuery(session.get(), array.get(), 10000) != 2) {
        ++failures;
        continue;
      }
      const Verdict v = VerdictAt(array.get(), 0);
      if (v.level != (odd ? 60 : 30) || v.trojan_name != (odd ? "Apk.Sixty" : "Apk.Thirty")) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);

  // Every thread's first query found the slot fresh or a key confirmed by another thread;
  // after that only version-11 packets go out.
  const auto log = cloud_->WaitForLog(log_start + kThreads * kQueriesPerThread);
  int exchanges = 0;
  for (size_t i = log_start; i < log.size(); ++i) exchanges += PacketVersion(log[i]) == 6;
  EXPECT_GE(exchanges, 1);
  EXPECT_LE(exchanges, kThreads);
  EXPECT_EQ(log.size() - log_start, static_cast<size_t>(kThreads * kQueriesPerThread));
}

TEST_F(QueryConcurrencyTest, CancelFromAnotherThreadStopsARunningQuery) {
  ASSERT_TRUE(LoadNetworkLibrary());
  Session session = NewSession(cloud_->QueryUrl());
  Item item = ApkItem(FixtureApk("apksigner_rsa_v1.apk"));
  Array array = ArrayOf({&item});
  ASSERT_EQ(CloudQueryNetQuery(session.get(), array.get(), 10000), 1);

  ASSERT_TRUE(cloud_->InjectFault(R"({"endpoint":"query","delay_ms":5000})"));
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (cloud_->Status().value("pending_faults", 1) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cancel repeatedly until the query has returned: once is enough, more must not hurt.
    while (!done.load()) {
      CloudQueryCancel(session.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int result = CloudQueryNetQuery(session.get(), array.get(), 10000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  canceller.join();
  EXPECT_EQ(result, -1);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace
}  // namespace nimbix::e2e
