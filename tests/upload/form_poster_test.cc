// The form post on key slot 1: file parts, their containers, the key exchange branch and the
// retry after a refused key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proto/envelope.h"
#include "upload/chunk_package.h"
#include "upload/file_upload.h"
#include "upload/form_poster.h"
#include "upload/upload_test_util.h"
#include "vproto/key_store.h"

namespace nimbix::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Runs with the packages held in memory (true) and as package files (false): the wire and the
// files left behind must not tell them apart.
class FormPosterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    uploader_ = MakeUploader(service_);
    packages_ = dir_.File("packages");
    ASSERT_EQ(mkdir(packages_.c_str(), 0700), 0);
    uploader_->SetOption(kOptionPackageFolder, packages_);
    uploader_->set_held_package_limit(GetParam() ? kMaxHeldPackageBytes : 0);
    data_ = PatternBytes(70000);
    path_ = dir_.Write("big.bin", data_);
  }

  // Two packages of the source, as two chunk records would carry them.
  std::vector<FormFile> TwoPackages() {
    std::vector<FormFile> files;
    for (uint32_t offset : {0u, 30000u}) {
      held_.emplace_back();
      ChunkPackage& package = held_.back();
      EXPECT_TRUE(PackageChunk(uploader_->Job(), {path_, offset, 30000}, &package));
      EXPECT_EQ(package.held.held(), GetParam());
      EXPECT_EQ(Exists(package.package_name), !GetParam());
      files.push_back({package.package_name, package.held.bytes.get(), package.held.size});
    }
    return files;
  }

  std::vector<uint8_t> RequestBytes() {
    mobile::info::Request request;
    request.mutable_header()->set_version(11);
    request.mutable_header()->set_product_id(101);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(EncodeEnvelope(request, &bytes));
    return bytes;
  }

  // Runs one post with the uploader's codec attached to a fake client.
  bool Post(const std::vector<FormFile>& files, std::vector<uint8_t>* reply) {
    std::unique_ptr<IHttpClient> client = service_.Factory()();
    UploadJob job = uploader_->Job();
    job.codec->SetHttpClient(client.get());
    bool ok = job.form_poster->PostFormFiles("http://fake/up", RequestBytes(), files, reply, 1000);
    job.codec->SetHttpClient(nullptr);
    return ok;
  }

  FakeUploadService service_;
  TempDir dir_;
  std::unique_ptr<CSoUploader> uploader_;
  std::string packages_;
  std::string data_;
  std::string path_;
  std::vector<ChunkPackage> held_;
};

TEST_P(FormPosterTest, FilePartsAreNamedInOrderAndCleanedUp) {
  std::vector<FormFile> files = TwoPackages();
  std::vector<uint8_t> reply;
  ASSERT_TRUE(Post(files, &reply));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), 0);
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].form_lines.size(), 3u);
  EXPECT_EQ(posts[0].form_lines[0], "SuspiciousFileinfo");
  EXPECT_EQ(posts[0].form_lines[1], "SuspiciousFiledata=" + files[0].name + ".bin");
  EXPECT_EQ(posts[0].form_lines[2], "SuspiciousFiledata1=" + files[1].name + ".bin");
  ASSERT_EQ(posts[0].packages.size(), 2u);
  EXPECT_EQ(UnzipPackage(posts[0].packages[0]), data_.substr(0, 30000));
  EXPECT_EQ(UnzipPackage(posts[0].packages[1]), data_.substr(30000, 30000));
  for (const auto& f : files) {
    EXPECT_FALSE(Exists(f.name));
    EXPECT_FALSE(Exists(f.name + ".bin"));
  }
}

TEST_P(FormPosterTest, FailedPostLeavesNoContainerAndNoPackage) {
  service_.responder = [](const SeenPost&) {
    FakeReply r;
    r.transport_ok = false;
    return r;
  };
  std::vector<FormFile> files = TwoPackages();
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post(files, &reply));
  EXPECT_EQ(service_.post_count(), 1u);
  for (const auto& f : files) {
    EXPECT_FALSE(Exists(f.name));
    EXPECT_FALSE(Exists(f.name + ".bin"));
  }
}

TEST_P(FormPosterTest, UnreadablePackagePostsNothing) {
  std::vector<FormFile> files = {{packages_ + "/missing.zip"}};
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post(files, &reply));
  EXPECT_EQ(service_.post_count(), 0u);
}

TEST_P(FormPosterTest, FreshSlotSendsAKeyExchangeCarryingTheFiles) {
  ASSERT_EQ(MarkKeyFresh(1), 1);
  std::vector<FormFile> files = TwoPackages();
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post(files, &reply));  // the fake cannot open the key box
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].packet_version, 6);
  ASSERT_EQ(posts[0].form_lines.size(), 3u);
  EXPECT_EQ(posts[0].form_lines[1], "SuspiciousFiledata=" + files[0].name + ".bin");
  // Containers under the fresh key record (identifier 1), not under the old confirmed key.
  EXPECT_EQ(posts[0].container_key_ids, (std::vector<uint16_t>{1, 1}));
  for (const auto& f : files) EXPECT_FALSE(Exists(f.name + ".bin"));
}

TEST_P(FormPosterTest, RefusedKeyIsRenewedAndThePostRetriedWithItsFiles) {
  service_.responder = [](const SeenPost& post) {
    FakeReply r;
    r.response.mutable_header()->set_error_code(0);
    if (post.packet_version == 11) r.status = 3;
    return r;
  };
  std::vector<FormFile> files = TwoPackages();
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post(files, &reply));
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].packet_version, 11);
  EXPECT_EQ(UnzipPackage(posts[0].packages[1]), data_.substr(30000, 30000));
  EXPECT_EQ(posts[1].packet_version, 6);
  ASSERT_EQ(posts[1].form_lines.size(), 3u);
  // The package files outlived the first attempt, so the retry could make fresh containers.
  EXPECT_EQ(posts[1].container_key_ids, (std::vector<uint16_t>{1, 1}));
  for (const auto& f : files) {
    EXPECT_FALSE(Exists(f.name));
    EXPECT_FALSE(Exists(f.name + ".bin"));
  }
  SessionKey key;
  bool fresh = false;
  ASSERT_EQ(GetKey(1, &key, &fresh), 1);
  EXPECT_TRUE(fresh);
}

// Makes the fake service confirm a new key in slot 1 at the n-th reading of the process key
// store's clock (GetKey and MarkKeyFresh read it before they look at the slot), as another
// upload would between two steps of this post.
// 0 confirms nothing.
class ConfirmAtClockReading {
 public:
  ConfirmAtClockReading(FakeUploadService* service, int n, uint16_t key_id) : left_(n) {
    previous_ = ProcessKeyStore().SetClockForTesting([this, service, key_id] {
      if (left_ > 0 && --left_ == 0) service->ConfirmNewKey(key_id);
      return platform::UnixSeconds();
    });
  }
  ~ConfirmAtClockReading() { ProcessKeyStore().SetClockForTesting(previous_); }

 private:
  int left_;
  KeyStore::Clock previous_;
};

TEST_P(FormPosterTest, UploadThatLosesTheRaceForAFreshSlotPostsUnderTheConfirmedKey) {
  ASSERT_EQ(MarkKeyFresh(1), 1);
  std::vector<FormFile> files = TwoPackages();
  std::vector<uint8_t> reply;
  {
    // Found fresh, then confirmed before the exchange packs (the exchange's own GetKey).
    ConfirmAtClockReading race(&service_, 2, 0x5151);
    EXPECT_TRUE(Post(files, &reply));
  }
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].packet_version, 11);
  EXPECT_TRUE(posts[0].decoded);
  EXPECT_EQ(posts[0].container_key_ids, (std::vector<uint16_t>{0x5151, 0x5151}));
  for (const auto& f : files) {
    EXPECT_FALSE(Exists(f.name));
    EXPECT_FALSE(Exists(f.name + ".bin"));
  }
}

// After status 3 the repeat takes a key another upload confirmed only when it was confirmed
// after the refusal arrived; one confirmed while the refused post was on its way may have been
// forgotten with the refused key, so the repeat runs its own exchange.
TEST_P(FormPosterTest, RepeatTakesOnlyAKeyConfirmedSinceTheRefusal) {
  enum class When { kDuringThePost, kAtTheRenewal, kBeforeTheExchangePacks };
  const struct {
    const char* name;
    When when;
    bool repeat_under_the_new_key;
  } kCases[] = {
      {"confirmed while the refusal was on its way", When::kDuringThePost, false},
      {"confirmed as the refused key is renewed", When::kAtTheRenewal, true},
      {"confirmed before the repeat's exchange packs", When::kBeforeTheExchangePacks, true},
  };
  uint16_t next_id = 0x5151;
  for (const auto& c : kCases) {
    const size_t before = service_.post_count();
    bool refused_once = false;
    const uint16_t new_id = next_id++;
    service_.responder = [this, &refused_once, &c, new_id](const SeenPost&) {
      FakeReply r;
      r.response.mutable_header()->set_error_code(0);
      if (!refused_once) {
        refused_once = true;
        r.status = 3;
        if (c.when == When::kDuringThePost) service_.ConfirmNewKey(new_id);
      }
      return r;
    };
    std::vector<FormFile> files = TwoPackages();
    std::vector<uint8_t> reply;
    bool ok = false;
    {
      // Clock readings: the post's GetKey, MarkKeyFresh, GetKey, the exchange's GetKey.
      const int reading = c.when == When::kDuringThePost  ? 0
                          : c.when == When::kAtTheRenewal ? 2
                                                          : 4;
      ConfirmAtClockReading later(&service_, reading, new_id);
      ok = Post(files, &reply);
    }
    // The fake cannot open an exchange's key box, so only the repeat under its key succeeds.
    EXPECT_EQ(ok, c.repeat_under_the_new_key) << c.name;
    auto posts = service_.posts();
    ASSERT_EQ(posts.size(), before + 2) << c.name;
    const SeenPost& repeat = posts[before + 1];
    EXPECT_EQ(posts[before].packet_version, 11) << c.name;
    if (c.repeat_under_the_new_key) {
      EXPECT_EQ(repeat.packet_version, 11) << c.name;
      EXPECT_TRUE(repeat.decoded) << c.name;
      EXPECT_EQ(repeat.container_key_ids, (std::vector<uint16_t>{new_id, new_id})) << c.name;
      EXPECT_EQ(UnzipPackage(repeat.packages[0]), data_.substr(0, 30000)) << c.name;
    } else {
      EXPECT_EQ(repeat.packet_version, 6) << c.name;
      EXPECT_EQ(repeat.container_key_ids, (std::vector<uint16_t>{1, 1})) << c.name;
    }
    for (const auto& f : files) EXPECT_FALSE(Exists(f.name)) << c.name;
    service_.ConfirmNewKey(0x4242);  // the next case starts confirmed again
  }
}

// The posts run on the key store the upload context was given, not on the process store
// (whose slot 1 the fake service has confirmed).
TEST_P(FormPosterTest, PostsRunOnTheKeyStoreTheContextWasGiven) {
  KeyStore own;  // slot 1 fresh
  CSoUploader uploader(own);
  std::unique_ptr<IHttpClient> client = service_.Factory()();
  UploadJob job = uploader.Job();
  job.codec->SetHttpClient(client.get());
  std::vector<uint8_t> reply;
  EXPECT_FALSE(job.form_poster->PostForm("http://fake/up", RequestBytes(), {}, &reply, 1000));
  job.codec->SetHttpClient(nullptr);
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].packet_version, 6);
  SessionKey key;
  bool fresh = true;
  ASSERT_EQ(GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, service_.key().key_id);
}

TEST_P(FormPosterTest, NoRetryOnceCancelled) {
  service_.responder = [this](const SeenPost&) {
    uploader_->Cancel();
    FakeReply r;
    r.response.mutable_header()->set_error_code(0);
    r.status = 3;
    return r;
  };
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post({}, &reply));
  EXPECT_EQ(service_.post_count(), 1u);
}

TEST_P(FormPosterTest, OtherRefusalsAreNotRetried) {
  service_.responder = [](const SeenPost&) {
    FakeReply r;
    r.response.mutable_header()->set_error_code(0);
    r.status = 2;
    return r;
  };
  std::vector<uint8_t> reply;
  EXPECT_FALSE(Post({}, &reply));
  EXPECT_EQ(service_.post_count(), 1u);
  SessionKey key;
  bool fresh = true;
  ASSERT_EQ(GetKey(1, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(key.key_id, service_.key().key_id);
}

TEST_P(FormPosterTest, LargeChunksOfAnUploadLeaveTheFolderEmpty) {
  ChunkPlan plan(30000, 3);
  service_.responder = [&plan](const SeenPost& post) { return plan.Answer(post); };
  uploader_->SetPath(path_);
  uploader_->SetOption(kOptionUploadMode, "5");
  UploadOutputs out;
  ASSERT_EQ(uploader_->DoUpload(&out), 0);
  EXPECT_EQ(plan.data(), data_);
  EXPECT_EQ(plan.chunk_lengths, (std::vector<uint32_t>{30000, 30000, 10000}));
  auto uploads = UploadPosts(service_.posts());
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].form_lines.size(), 2u);  // a file part
  EXPECT_EQ(uploads[2].form_lines.size(), 1u);  // 10000 bytes travel inside the message
  EXPECT_TRUE(uploads[2].request.upload_body().app_infos(0).has_chunk_data());
  EXPECT_FALSE(uploads[0].request.upload_body().app_infos(0).has_chunk_data());
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_P(FormPosterTest, CancelAfterPackagingLeavesNoPackage) {
  ChunkPlan plan(30000, 3);
  service_.responder = [this, &plan](const SeenPost& post) {
    uploader_->Cancel();  // arrives while the token answer is on its way: nothing packaged
    return plan.Answer(post);
  };
  uploader_->SetPath(path_);
  uploader_->SetOption(kOptionUploadMode, "5");
  UploadOutputs out;
  EXPECT_EQ(uploader_->DoUpload(&out), -5);
  EXPECT_EQ(service_.post_count(), 1u);
  EXPECT_TRUE(FolderEntries(packages_).empty());
  // Mode 4 packages before its checkpoint as well.
  uploader_->SetOption(kOptionUploadMode, "4");
  EXPECT_EQ(uploader_->DoUpload(&out), -5);
  EXPECT_EQ(service_.post_count(), 1u);
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_P(FormPosterTest, LargeChunkWithoutAFolderIsMinusFifteen) {
  ChunkPlan plan(30000, 3);
  service_.responder = [&plan](const SeenPost& post) { return plan.Answer(post); };
  uploader_->SetPath(path_);
  uploader_->SetOption(kOptionPackageFolder, "");
  UploadOutputs out;
  EXPECT_EQ(uploader_->DoUpload(&out), -15);
  EXPECT_TRUE(UploadPosts(service_.posts()).empty());
}

INSTANTIATE_TEST_SUITE_P(Packages, FormPosterTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Held" : "Files";
                         });

}  // namespace
}  // namespace nimbix::test
