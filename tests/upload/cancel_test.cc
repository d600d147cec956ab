// Threads: SoUploadCancel before an upload, from another thread during a slow post and after
// it, and uploads running on several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "upload/upload_test_util.h"

namespace nimbix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Checks that a cancel ends an upload with -5 and stays in force for later uploads of the same
// uploader. Uploads run against a fake service whose responder passes each post to a chunk plan;
// tests swap in a responder that delays replies to open a window for a cancel from another thread.
// Post and cancel counts on the service then show whether a running client was reached. The last
// test cancels nothing and runs four uploaders in parallel against one service and one package
// folder.
class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uploader_ = MakeUploader(service_);
    path_ = dir_.Write("file.bin", PatternBytes(10000));
    uploader_->SetPath(path_);
    // The 10000-byte file goes up as chunks of 4096, 4096 and 1808 bytes.
    plan_ = std::make_unique<ChunkPlan>(4096, 3);
    service_.responder = [this](const SeenPost& post) { return plan_->Answer(post); };
  }

  FakeUploadService service_;
  TempDir dir_;
  std::unique_ptr<CSoUploader> uploader_;
  std::unique_ptr<ChunkPlan> plan_;
  std::string path_;
  UploadOutputs out_;
};

TEST_F(CancelTest, CancelBeforeTheUploadPostsNothingInEveryMode) {
  for (const char* mode : {"3", "5", "4"}) {
    // A cancel sticks to its uploader, so each mode needs a fresh one.
    auto uploader = MakeUploader(service_);
    uploader->SetPath(path_);
    uploader->SetOption(kOptionUploadMode, mode);
    uploader->Cancel();
    for (int run = 0; run < 2; ++run) {  // the cancel is for good
      UploadOutputs out;
      EXPECT_EQ(uploader->DoUpload(&out), -5) << mode;
      // Mode 4 uploads directly without a token exchange, so its token result is -1 and not the
      // cancel code.
      EXPECT_EQ(out.token_result, std::string(mode) == "4" ? -1 : -5) << mode;
    }
  }
  EXPECT_EQ(service_.post_count(), 0u);
  EXPECT_EQ(service_.cancel_calls(), 0);  // no client was running
}

// A cancel that comes while a reply is slow ends the upload at once instead of after the
// post's time limit.
struct SlowCase {
  const char* name;
  // Picks the post to delay: the token post if true, else the chunk post, by which time the token
  // exchange has already given 0.
  bool slow_token;
  int32_t token_result;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
  *os << c.name;
}

class SlowPostCancelTest : public CancelTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowPostCancelTest, ReturnsPromptly) {
  const SlowCase& c = GetParam();
  service_.responder = [this, &c](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_token_body() == c.slow_token) reply.delay_ms = 10000;
    return reply;
  };
  std::thread canceller([this] {
    // The token post is the first and the chunk post the second, so the count reaches 1 or 2 once
    // the slow post has arrived.
    while (service_.post_count() < (GetParam().slow_token ? 1u : 2u)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uploader_->Cancel();
  });
  auto start = Clock::now();
  int32_t result = uploader_->DoUpload(&out_);
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(result, -5);
  EXPECT_EQ(out_.token_result, c.token_result);
  // Leaves ample room for the 100 ms pause above, yet stays far below the 10000 ms delay that an
  // uncancelled post would wait out.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(service_.cancel_calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Posts, SlowPostCancelTest,
                         ::testing::Values(SlowCase{"Token", true, -5},
                                           SlowCase{"Chunk", false, 0}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                           // Becomes the test name's suffix, as in ReturnsPromptly/Token, so it
                           // must be unique and alphanumeric.
                           return info.param.name;
                         });

TEST_F(CancelTest, CancelAfterTheUploadTouchesNoClient) {
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  uploader_->Cancel();
  EXPECT_EQ(service_.cancel_calls(), 0);
  EXPECT_EQ(uploader_->DoUpload(&out_), -5);
}

TEST_F(CancelTest, CancelsFromManyThreadsDuringUploads) {
  service_.responder = [this](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    reply.delay_ms = 2;
    return reply;
  };
  // Releases the waiting threads if the upload ends before any post is seen; otherwise the joins
  // would hang.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([this, &stop] {
      while (!stop.load() && service_.post_count() == 0) std::this_thread::yield();
      uploader_->Cancel();
    });
  }
  int32_t result = uploader_->DoUpload(&out_);
  stop = true;
  for (auto& t : threads) t.join();
  // The cancels race with the upload, so it may finish first; after the joins a cancel has
  // certainly happened, and the next upload must give -5.
  EXPECT_TRUE(result == -5 || result == 0) << result;
  EXPECT_EQ(uploader_->DoUpload(&out_), -5);
}

// Uploads on several threads at once share the package folder, the package counter and key
// slot 1; each file still arrives whole and no package is left behind.
TEST(ParallelUploadTest, UploadsOnSeveralThreadsKeepTheirPackagesApart) {
  FakeUploadService service;
  TempDir dir;
  std::string packages = dir.File("packages");
  ASSERT_EQ(mkdir(packages.c_str(), 0700), 0);
  std::mutex lock;
  std::map<std::string, std::unique_ptr<ChunkPlan>> plans;  // by file SHA-1
  service.responder = [&](const SeenPost& post) {
    std::string sha1;
    if (post.decoded && post.request.has_token_body()) {
      sha1 = post.request.token_body().app_infos(0).file_sha1();
    } else if (post.decoded && post.request.has_upload_body()) {
      sha1 = post.request.upload_body().app_infos(0).meta_info().file_sha1();
    }
    // Upload threads can call the responder concurrently; the lock covers the map and is held
    // through Answer, so plans are also used one post at a time.
    std::lock_guard<std::mutex> hold(lock);
    auto& plan = plans[sha1];
    if (plan == nullptr) plan = std::make_unique<ChunkPlan>(20000, 3);
    return plan->Answer(post);
  };
  constexpr int kThreads = 4;
  std::vector<std::string> data(kThreads);
  // Sized up front so that each thread writes only its own element, without a lock; 99 makes a
  // result that was never stored fail the check for 0.
  std::vector<int32_t> results(kThreads, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Different contents per thread give different SHA-1 keys, hence separate plans.
    data[i] = PatternBytes(50000, 100 + i);
    std::string path = dir.Write("f" + std::to_string(i), data[i]);
    // The index and path are copied because both change or go away while the thread still runs.
    threads.emplace_back([&, i, path] {
      auto uploader = MakeUploader(service);
      uploader->SetPath(path);
      uploader->SetOption(kOptionUploadMode, "5");
      uploader->SetOption(kOptionPackageFolder, packages);
      UploadOutputs out;
      results[i] = uploader->DoUpload(&out);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_NE(plans[Sha1Of(data[i])], nullptr);
    EXPECT_EQ(plans[Sha1Of(data[i])]->data(), data[i]) << i;
  }
  EXPECT_TRUE(FolderEntries(packages).empty());
}

}  // namespace
}  // namespace nimbix::test
