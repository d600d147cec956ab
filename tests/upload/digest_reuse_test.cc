// An upload of many chunks reads its source for digests a constant number of times, and
// reads it again when it changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <atomic>
#include <fstream>

#include "upload/upload_test_util.h"

namespace nimbix::test {
namespace {

std::atomic<int> g_file_digests{0};
std::atomic<int> g_buffer_digests{0};
std::atomic<int> g_file_apk{0};
std::atomic<int> g_buffer_apk{0};

bool CountFileDigests(const std::string& path, DataDigests* out) {
  ++g_file_digests;
  return DefaultDigestFunctions().file_digests(path, out);
}
bool CountBufferDigests(const uint8_t* data, uint32_t length, DataDigests* out) {
  ++g_buffer_digests;
  return DefaultDigestFunctions().buffer_digests(data, length, out);
}
bool CountFileApk(const std::string& path, ApkFacts* out) {
  ++g_file_apk;
  return DefaultDigestFunctions().file_apk_facts(path, out);
}
bool CountBufferApk(const uint8_t* data, uint32_t length, ApkFacts* out) {
  ++g_buffer_apk;
  return DefaultDigestFunctions().buffer_apk_facts(data, length, out);
}
const DigestFunctions kCounting = {CountFileDigests, CountBufferDigests, CountFileApk,
                                   CountBufferApk};

#if !defined(_WIN32)
// Bytes this process has read through read() and pread() so far.
uint64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}
#endif

class DigestReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_file_digests = g_buffer_digests = g_file_apk = g_buffer_apk = 0;
    uploader_ = MakeUploader(service_);
    data_ = PatternBytes(kChunks * kChunkSize);
    path_ = dir_.Write("many.bin", data_);
    uploader_->SetPath(path_);
    plan_ = std::make_unique<ChunkPlan>(kChunkSize, kChunks);
    service_.responder = [this](const SeenPost& post) { return plan_->Answer(post); };
  }

  static constexpr uint32_t kChunks = 100;
  static constexpr uint32_t kChunkSize = 1000;
  FakeUploadService service_;
  TempDir dir_;
  std::unique_ptr<CSoUploader> uploader_;
  std::unique_ptr<ChunkPlan> plan_;
  std::string data_;
  std::string path_;
  UploadOutputs out_;
};

TEST_F(DigestReuseTest, FileSourceIsDigestedOncePerUpload) {
  uploader_->set_digest_functions(kCounting);
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  EXPECT_EQ(plan_->data(), data_);
  EXPECT_EQ(UploadPosts(service_.posts()).size(), kChunks);
  EXPECT_EQ(g_file_digests, 1);
  EXPECT_EQ(g_file_apk, 1);  // mode 3: the APK facts, once (the file is no APK)
  // The next upload starts afresh.
  ChunkPlan again(kChunkSize * 10, kChunks / 10);
  service_.responder = [&again](const SeenPost& post) { return again.Answer(post); };
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  EXPECT_EQ(g_file_digests, 2);
}

TEST_F(DigestReuseTest, MemorySourceAndItsFileAreDigestedOnce) {
  uploader_->set_digest_functions(kCounting);
  // Not mode 3: the file beside the block is no APK, which the origin meta would refuse.
  uploader_->SetOption(kOptionUploadMode, "5");
  uploader_->SetMemorySource(1, reinterpret_cast<const uint8_t*>(data_.data()),
                             static_cast<int32_t>(data_.size()));
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  EXPECT_EQ(plan_->data(), data_);
  EXPECT_EQ(g_buffer_digests, 1);
  EXPECT_EQ(g_file_digests, 1);  // the origin meta's file
  EXPECT_EQ(g_buffer_apk + g_file_apk, 0);
  for (const auto& post : UploadPosts(service_.posts())) {
    EXPECT_EQ(post.request.upload_body().app_infos(0).meta_info().file_sha1(), Sha1Of(data_));
  }
}

TEST_F(DigestReuseTest, ChangedFileIsDigestedAgain) {
  uploader_->set_digest_functions(kCounting);
  std::string changed = PatternBytes(kChunks * kChunkSize + 1, 99);
  service_.responder = [this, &changed](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_upload_body() && plan_->chunk_lengths.size() == 50) {
      dir_.Write("many.bin", changed);
    }
    return reply;
  };
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  EXPECT_EQ(g_file_digests, 2);
  auto tokens = TokenPosts(service_.posts());
  ASSERT_EQ(tokens.size(), kChunks);
  EXPECT_EQ(tokens[49].request.token_body().app_infos(0).file_sha1(), Sha1Of(data_));
  EXPECT_EQ(tokens[50].request.token_body().app_infos(0).file_sha1(), Sha1Of(changed));
}

// The same size and the same whole-second modification time do not make the same file: one
// rewritten within that second, or another file put in its place with equal times, is
// digested again.
TEST_F(DigestReuseTest, FileWithTheSameSizeAndSecondIsDigestedAgainWhenItChanged) {
#if defined(_WIN32)
  GTEST_SKIP() << "sets nanosecond file times with utimensat, which Windows does not have";
#else
  struct Case {
    const char* name;
    bool replace;  // rename another file over it rather than rewrite it in place
  };
  for (const Case& c : {Case{"rewritten within the same second", false},
                        Case{"replaced by another file with the same times", true}}) {
    SCOPED_TRACE(c.name);
    g_file_digests = 0;
    FakeUploadService service;
    auto uploader = MakeUploader(service);
    uploader->SetPath(path_);
    uploader->SetOption(kOptionUploadMode, "5");
    uploader->set_digest_functions(kCounting);
    dir_.Write("many.bin", data_);
    ChunkPlan plan(kChunkSize, kChunks);
    const std::string changed = PatternBytes(data_.size(), 77);
    service.responder = [&](const SeenPost& post) {
      FakeReply reply = plan.Answer(post);
      if (post.request.has_upload_body() && plan.chunk_lengths.size() == 50) {
        struct stat before {};
        EXPECT_EQ(stat(path_.c_str(), &before), 0);
        std::string target = c.replace ? dir_.Write("other.bin", changed) : path_;
        if (!c.replace) dir_.Write("many.bin", changed);
        // Same second; the nanoseconds stay as they were for the replacement, and move for
        // the rewrite.
        timespec times[2] = {before.st_atim, before.st_mtim};
        if (!c.replace) times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
        EXPECT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        if (c.replace) {
          EXPECT_EQ(std::rename(target.c_str(), path_.c_str()), 0);
        }
      }
      return reply;
    };
    UploadOutputs out;
    ASSERT_EQ(uploader->DoUpload(&out), 0);
    EXPECT_EQ(g_file_digests, 2);
    auto tokens = TokenPosts(service.posts());
    ASSERT_EQ(tokens.size(), kChunks);
    EXPECT_EQ(tokens[49].request.token_body().app_infos(0).file_sha1(), Sha1Of(data_));
    EXPECT_EQ(tokens[50].request.token_body().app_infos(0).file_sha1(), Sha1Of(changed));
  }
#endif
}

TEST_F(DigestReuseTest, FileBytesReadStayNearOnePassPlusTheChunks) {
#if defined(_WIN32)
  GTEST_SKIP() << "counts the bytes read through /proc/self/io, which under Wine also counts "
                  "Wine's own reads";
#else
  uploader_->SetOption(kOptionUploadMode, "5");
  uint64_t before = BytesReadByProcess();
  ASSERT_EQ(uploader_->DoUpload(&out_), 0);
  uint64_t read = BytesReadByProcess() - before;
  ASSERT_EQ(plan_->data(), data_);
  // Digests once (about one pass of 100 KB), each chunk read through a buffered stream (a few
  // KB each). Digests in every cycle would read the file about 200 times over (20 MB).
  EXPECT_LT(read, 2 * data_.size() + kChunks * 12288) << read;
  EXPECT_GE(read, data_.size());
#endif
}

}  // namespace
}  // namespace nimbix::test
