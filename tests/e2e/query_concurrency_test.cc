// Several hosts threads at once: racing network-library initialisation, sessions querying in
// parallel from a fresh key slot, queries and uploads while the service keeps forgetting its
// keys, and a cancel from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "vproto/key_store.h"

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
    // Every session keeps its connection open, and the service serves an open connection on
    // one of its threads until it closes: more threads than the tests have connections.
    test::CloudFixtureOptions service;
    service.extra_args = {"--threads", "32"};
    ASSERT_TRUE(cloud_->Start(service)) << cloud_->error();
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

// A small upload context on the service's token endpoint, uploading from memory.
struct UploadDeleter {
  void operator()(NimbixUploadObject* u) const { SoUploadDestroy(u); }
};
using Upload = std::unique_ptr<NimbixUploadObject, UploadDeleter>;

Upload NewUpload(const std::string& token_url) {
  Upload upload(SoUploadCreate());
  const std::u16string url = U16(token_url);
  const std::u16string mode = U16("5");
  if (!upload || SoUploadSetTokenServer(upload.get(), url.c_str()) != 1 ||
      SoUploadSetOption(upload.get(), 804, mode.c_str()) != 1) {
    return nullptr;
  }
  return upload;
}

// Every query and every upload on 8 threads succeeds while the service forgets all keys every
// 250 ms: a refused request is repeated once, through its own exchange unless another thread
// confirmed a key after the refusal arrived (a key confirmed before may be gone as well).
TEST_F(QueryConcurrencyTest, QueriesAndUploadsSucceedWhileTheServiceKeepsForgettingItsKeys) {
  ASSERT_TRUE(LoadNetworkLibrary());
  ForgetClientKey();
  ASSERT_EQ(MarkKeyFresh(1), 1);
  const size_t log_start = cloud_->ReadLog().size();
  constexpr int kWorkers = 8;
  constexpr int kForgets = 6;
  constexpr int kMaxRoundsPerThread = 400;  // a bound should the forgets stall
  std::atomic<bool> stop{false};
  std::atomic<int> forgets{0};
  std::atomic<int> failures{0};
  std::mutex first_failure_lock;
  std::string first_failure;
  auto Failed = [&](const char* what, int thread, int round, int32_t result) {
    if (failures.fetch_add(1) > 0) return;
    std::lock_guard<std::mutex> hold(first_failure_lock);
    first_failure = std::string(what) + " of thread " + std::to_string(thread) + " in round " +
                    std::to_string(round) + " failed, result " + std::to_string(result);
  };
  std::atomic<int> queries{0};
  std::atomic<int> uploads{0};
  std::thread forgetter([&] {
    while (!stop.load() && forgets.load() < kForgets) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (cloud_->ForgetKeys() >= 0) ++forgets;
    }
    stop = true;
  });
  RunTogether(kWorkers, [&](int i) {
    Session session = NewSession(cloud_->QueryUrl());
    Item item = ApkItem(FixtureApk("apksigner_rsa_v1.apk"));
    Array array = ArrayOf({&item});
    Upload upload = NewUpload(cloud_->TokenUrl());
    if (!upload) {
      Failed("upload set-up", i, 0, -1);
      return;
    }
    for (int round = 0; round < kMaxRoundsPerThread && !stop.load(); ++round) {
      // Half the threads start with an upload, so both slots are busy from the start.
      if ((round + i) % 2 == 0) {
        ++queries;
        if (CloudQueryNetQuery(session.get(), array.get(), 10000) != 1 ||
            VerdictAt(array.get(), 0).level != 30) {
          Failed("query", i, round, -1);
        }
        continue;
      }
      // Content of its own, so the service wants every one.
      std::string data(3000, '\0');
      for (size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<char>(
            (k * 31 + static_cast<size_t>(i) * 7919 + static_cast<size_t>(round) * 104729) >> 3);
      }
      data.replace(0, 16, "thread" + std::to_string(i) + "round" + std::to_string(round));
      int32_t result = 99, token = 99, wanted = 99, upload_result = 99, code = 99;
      ++uploads;
      if (SoUploadSetUsingMemoryBuffer(upload.get(), 1, data.data(),
                                       static_cast<int32_t>(data.size())) != 1 ||
          SoUploadDoUpload(upload.get(), &result, &token, &wanted, &upload_result, &code) != 1 ||
          result != 0 || wanted != 1 || upload_result != 0) {
        Failed("upload", i, round, result);
      }
    }
  });
  stop = true;
  forgetter.join();
  EXPECT_EQ(failures.load(), 0) << "first: " << first_failure << " (" << queries.load()
                                << " queries, " << uploads.load() << " uploads)";
  EXPECT_GE(forgets.load(), 2);
  EXPECT_GT(queries.load(), 0);
  EXPECT_GT(uploads.load(), 0);

  // The forgets did hit requests in flight: some were refused with status 3.
  const auto log = cloud_->ReadLog();
  int refused = 0;
  for (size_t k = log_start; k < log.size(); ++k) {
    refused += log[k].contains("reply") && log[k]["reply"].value("status", 0) == 3;
  }
  EXPECT_GT(refused, 0);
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
