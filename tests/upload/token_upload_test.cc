// The token-and-chunk cycles and the direct upload against the in-process fake service.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "upload/upload_test_util.h"

namespace nimbix::test {
namespace {

using mobile::info::TokenResponseBody_AppInfo;

class TokenUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uploader_ = MakeUploader(service_);
    data_ = PatternBytes(10000);
    path_ = dir_.Write("sample.bin", data_);
    uploader_->SetPath(path_);
    uploader_->SetOption(kOptionUploadMode, "5");  // a plain file: no APK facts
  }

  void Plan(uint32_t chunk_size, uint32_t chunk_count) {
    plan_ = std::make_unique<ChunkPlan>(chunk_size, chunk_count);
    service_.responder = [this](const SeenPost& post) { return plan_->Answer(post); };
  }

  int32_t Run() { return uploader_->DoUpload(&out_); }

  FakeUploadService service_;
  TempDir dir_;
  std::unique_ptr<CSoUploader> uploader_;
  std::unique_ptr<ChunkPlan> plan_;
  std::string data_;
  std::string path_;
  UploadOutputs out_;
};

TEST_F(TokenUploadTest, FileArrivesInTheChunksTheServiceAsksFor) {
  Plan(4096, 3);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(out_.token_result, 0);
  EXPECT_EQ(out_.upload_wanted, 1);
  EXPECT_EQ(out_.upload_result, 0);
  EXPECT_EQ(out_.service_code, 0);
  EXPECT_EQ(plan_->chunk_lengths, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(plan_->data(), data_);

  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 6u);
  auto tokens = TokenPosts(posts);
  auto uploads = UploadPosts(posts);
  ASSERT_EQ(tokens.size(), 3u);
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& token : tokens) {
    EXPECT_EQ(token.url, "http://fake/token");
    EXPECT_EQ(token.timeout_ms, 5000);
    EXPECT_EQ(token.form_lines, std::vector<std::string>{"SuspiciousFileinfo"});
    const auto& entry = token.request.token_body().app_infos(0);
    EXPECT_EQ(entry.file_md5(), Md5Of(data_));
    EXPECT_EQ(entry.file_sha1(), Sha1Of(data_));
    EXPECT_EQ(entry.file_size(), 10000);
    EXPECT_EQ(entry.file_path(), path_);
    EXPECT_EQ(entry.aux_uint3(), 3u);
    EXPECT_EQ(entry.aux_uint7(), 2u);
    EXPECT_EQ(entry.aux_uint8(), 1u);
    EXPECT_FALSE(entry.maker_domain().empty());
    EXPECT_TRUE(token.request.header().has_version());
  }
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(uploads[i].url, "http://fake/up");
    EXPECT_EQ(uploads[i].timeout_ms, 30000);
    const auto& record = uploads[i].request.upload_body().app_infos(0);
    EXPECT_EQ(record.chunk_index(), i + 1);
    EXPECT_EQ(record.chunk_count(), 3u);
    EXPECT_EQ(record.chunk_md5(), Md5Of(data_.substr(i * 4096, 4096)));
    EXPECT_EQ(record.meta_info().upload_mode(), 5u);
    EXPECT_EQ(record.meta_info().file_sha1(), Sha1Of(data_));
    EXPECT_EQ(record.meta_info().file_size(), 10000u);
    EXPECT_EQ(record.meta_info().file_path(), path_);
    EXPECT_FALSE(record.meta_info().has_option_809());  // APK facts only in mode 3
    EXPECT_FALSE(record.has_origin_meta_info());
  }
}

// Token answers that end the upload before or instead of a chunk post.
struct AnswerCase {
  const char* name;
  std::function<void(FakeReply*)> edit;
  int32_t result;
  int32_t token_result;
  int32_t upload_wanted;
  int32_t last_service_error;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenAnswerTest : public TokenUploadTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TokenAnswerTest, EndsWithoutAChunkPost) {
  const AnswerCase& c = GetParam();
  Plan(4096, 3);
  service_.responder = [this, &c](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    c.edit(&reply);
    return reply;
  };
  EXPECT_EQ(Run(), c.result);
  EXPECT_EQ(out_.token_result, c.token_result);
  EXPECT_EQ(out_.upload_wanted, c.upload_wanted);
  EXPECT_EQ(out_.upload_result, -1);
  EXPECT_EQ(service_.post_count(), 1u);
  EXPECT_TRUE(UploadPosts(service_.posts()).empty());
  EXPECT_EQ(uploader_->last_service_error(), c.last_service_error);
}

TokenResponseBody_AppInfo* FirstAnswer(FakeReply* r) {
  return r->response.mutable_token_body()->mutable_app_infos(0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TokenAnswerTest,
    ::testing::Values(
        AnswerCase{"ChunkIndexZero", [](FakeReply* r) { FirstAnswer(r)->set_chunk_index(0); }, -11,
                   0, 1, 0},
        AnswerCase{"ChunkPastTheEnd", [](FakeReply* r) { FirstAnswer(r)->set_chunk_index(4); }, -2,
                   0, 1, 0},
        AnswerCase{"ChunkStartingAtTheEnd",
                   [](FakeReply* r) {
                     FirstAnswer(r)->set_chunk_size(5000);
                     FirstAnswer(r)->set_chunk_index(3);
                   },
                   -15, 0, 1, 0},
        AnswerCase{"NoUploadWanted", [](FakeReply* r) { FirstAnswer(r)->set_need_upload(false); },
                   0, 0, 0, 0},
        AnswerCase{"ErrorCodeSeven",
                   [](FakeReply* r) { r->response.mutable_header()->set_error_code(7); }, -1, -1, 0,
                   7},
        AnswerCase{"NoTokenBody", [](FakeReply* r) { r->response.clear_token_body(); }, -1, -1, 0,
                   0},
        AnswerCase{"MissingRequiredField", [](FakeReply* r) { FirstAnswer(r)->clear_aux_bytes1(); },
                   -1, -1, 0, -1},
        AnswerCase{"Undecodable", [](FakeReply* r) { r->raw_garbage = true; }, -1, -1, 0, -1},
        AnswerCase{"PostFails", [](FakeReply* r) { r->transport_ok = false; }, -1, -1, 0, -1}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(TokenUploadTest, LaterTokenFailureAfterAChunkStillSucceeds) {
  Plan(4096, 3);
  service_.responder = [this](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_token_body() && service_.post_count() >= 2) {
      reply.response.mutable_header()->set_error_code(9);
    }
    return reply;
  };
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(out_.token_result, -1);
  EXPECT_EQ(out_.upload_result, 0);
  EXPECT_EQ(UploadPosts(service_.posts()).size(), 1u);
  EXPECT_EQ(uploader_->last_service_error(), 9);
}

// A later chunk that cannot be sent leaves the result at 0 (earlier chunks arrived), but the
// outputs must say that this one did not: a host reading only "success" everywhere would take
// an incomplete file for a complete one.
TEST_F(TokenUploadTest, LaterChunkThatCannotBeSentShowsInTheOutputs) {
  struct Case {
    const char* name;
    std::function<void(TokenResponseBody_AppInfo*)> edit;
    int32_t code;
  };
  const Case cases[] = {
      {"ChunkZero", [](TokenResponseBody_AppInfo* a) { a->set_chunk_index(0); }, -11},
      {"PastTheEnd", [](TokenResponseBody_AppInfo* a) { a->set_chunk_index(9); }, -2},
      {"AtTheEnd",
       [](TokenResponseBody_AppInfo* a) {
         a->set_chunk_size(5000);
         a->set_chunk_index(3);
       },
       -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.responder = nullptr;
    Plan(4096, 3);
    plan_->edit_token[2] = c.edit;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(out_.token_result, 0);
    EXPECT_EQ(out_.upload_wanted, 1);
    EXPECT_EQ(out_.upload_result, c.code);
    EXPECT_EQ(out_.service_code, 0);
    EXPECT_EQ(plan_->chunk_lengths, std::vector<uint32_t>{4096});
  }
}

// A file that a 32-bit size cannot describe fails before any post instead of ending as if the
// service wanted nothing.
TEST_F(TokenUploadTest, FileOfTwoGibibytesFailsWithoutAPost) {
  std::string big = dir_.File("big.bin");
  std::FILE* f = std::fopen(big.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Sparse: no data blocks are written.
  ASSERT_EQ(std::fseek(f, 0x7fffffffL, SEEK_SET), 0);
  ASSERT_EQ(std::fputc(0, f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  Plan(4096, 3);
  uploader_->SetPath(big);
  EXPECT_EQ(Run(), -9);
  EXPECT_EQ(out_.token_result, -1);
  EXPECT_EQ(out_.upload_wanted, 0);
  EXPECT_EQ(service_.post_count(), 0u);
}

TEST_F(TokenUploadTest, UploadErrorIsReported) {
  Plan(4096, 3);
  service_.responder = [this](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_upload_body()) reply.response.mutable_header()->set_error_code(12);
    return reply;
  };
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(out_.upload_result, -1);
  EXPECT_EQ(out_.service_code, 12);
  // A direct or chunk upload answer does not touch the token error.
  EXPECT_EQ(uploader_->last_service_error(), 0);
}

TEST_F(TokenUploadTest, FailedChunkPostIsMinusEight) {
  Plan(4096, 3);
  service_.responder = [this](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_upload_body()) reply.transport_ok = false;
    return reply;
  };
  EXPECT_EQ(Run(), -8);
  EXPECT_EQ(out_.upload_result, -8);
  EXPECT_EQ(out_.service_code, 0);
}

TEST_F(TokenUploadTest, MissingOrEmptySourceIsMinusTwoWithoutAPost) {
  for (const std::string& path : {dir_.Write("empty.bin", ""), dir_.File("missing.bin")}) {
    uploader_->SetPath(path);
    EXPECT_EQ(Run(), -2) << path;
    EXPECT_EQ(out_.token_result, -1);
  }
  EXPECT_EQ(service_.post_count(), 0u);
}

TEST_F(TokenUploadTest, UploadUrlOverrideReplacesEveryAnswer) {
  Plan(4096, 3);
  uploader_->SetTokenUploadUrl(1, "http://fake/override");
  ASSERT_EQ(Run(), 0);
  auto uploads = UploadPosts(service_.posts());
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& p : uploads) EXPECT_EQ(p.url, "http://fake/override");
}

TEST_F(TokenUploadTest, TimeLimitsBoundTheirOwnPosts) {
  Plan(4096, 3);
  uploader_->SetOption(kOptionTokenTimeout, "1234");
  uploader_->SetOption(kOptionUploadTimeout, "4321ms");
  ASSERT_EQ(Run(), 0);
  for (const auto& p : TokenPosts(service_.posts())) EXPECT_EQ(p.timeout_ms, 1234);
  for (const auto& p : UploadPosts(service_.posts())) EXPECT_EQ(p.timeout_ms, 4321);
}

TEST_F(TokenUploadTest, MemoryUploadNamesItsAlias) {
  struct Case {
    std::string alias;
    std::string sent;
  };
  const std::string long_alias(600, 'a');
  const Case cases[] = {{"", "from_memory_by_kvo"},
                        {std::string(499, 'b'), std::string(499, 'b')},
                        {long_alias, long_alias.substr(0, 499)}};
  const std::string block = PatternBytes(3000, 3);
  for (const Case& c : cases) {
    FakeUploadService service;
    auto uploader = MakeUploader(service);
    ChunkPlan plan(4096, 1);
    service.responder = [&plan](const SeenPost& post) { return plan.Answer(post); };
    uploader->SetOption(kOptionUploadMode, "5");
    uploader->SetMemorySource(1, reinterpret_cast<const uint8_t*>(block.data()),
                              static_cast<int32_t>(block.size()));
    uploader->SetMemAlias(c.alias);
    UploadOutputs out;
    ASSERT_EQ(uploader->DoUpload(&out), 0);
    auto tokens = TokenPosts(service.posts());
    ASSERT_EQ(tokens.size(), 1u);
    const auto& entry = tokens[0].request.token_body().app_infos(0);
    EXPECT_EQ(entry.file_path(), c.sent);
    EXPECT_EQ(entry.file_size(), 3000);
    EXPECT_EQ(entry.file_sha1(), Sha1Of(block));
    auto uploads = UploadPosts(service.posts());
    ASSERT_EQ(uploads.size(), 1u);
    const auto& record = uploads[0].request.upload_body().app_infos(0);
    EXPECT_EQ(record.meta_info().file_path(), c.sent);
    EXPECT_FALSE(record.has_origin_meta_info());  // no source path set
    EXPECT_EQ(plan.data(), block);
  }
}

TEST_F(TokenUploadTest, MemoryUploadWithAPathDescribesThatFileToo) {
  Plan(4096, 1);
  const std::string block = PatternBytes(2000, 5);
  uploader_->SetMemorySource(1, reinterpret_cast<const uint8_t*>(block.data()),
                             static_cast<int32_t>(block.size()));
  ASSERT_EQ(Run(), 0);
  auto uploads = UploadPosts(service_.posts());
  ASSERT_EQ(uploads.size(), 1u);
  const auto& record = uploads[0].request.upload_body().app_infos(0);
  ASSERT_TRUE(record.has_origin_meta_info());
  EXPECT_EQ(record.origin_meta_info().file_sha1(), Sha1Of(data_));
  EXPECT_EQ(record.origin_meta_info().file_md5(), Md5Of(data_));
  EXPECT_EQ(record.origin_meta_info().file_path(), path_);
  EXPECT_EQ(record.meta_info().file_sha1(), Sha1Of(block));
  EXPECT_EQ(record.meta_info().file_size(), 2000u);
  // The token exchange describes the block, not the file.
  EXPECT_EQ(TokenPosts(service_.posts())[0].request.token_body().app_infos(0).file_size(), 2000);
}

TEST_F(TokenUploadTest, DirectUploadPostsTheWholeFileOnce) {
  uploader_->SetOption(kOptionUploadMode, "4");
  Plan(4096, 3);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(out_.token_result, -1);
  EXPECT_EQ(out_.upload_wanted, 0);
  EXPECT_EQ(out_.upload_result, -1);
  EXPECT_EQ(out_.service_code, -1);
  auto posts = service_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "http://fake/direct");
  const auto& record = posts[0].request.upload_body().app_infos(0);
  EXPECT_EQ(record.chunk_index(), 1u);
  EXPECT_EQ(record.chunk_count(), 1u);
  EXPECT_EQ(record.chunk_length(), 10000u);
  EXPECT_EQ(record.chunk_md5(), Md5Of(data_));
  EXPECT_EQ(record.meta_info().upload_mode(), 4u);
  EXPECT_EQ(record.meta_info().file_size(), 10000u);
  EXPECT_EQ(UnzipPackage(record.chunk_data()), data_);
  EXPECT_EQ(uploader_->last_service_error(), -1);
}

// Mode 4 describes the file at the source path; a memory source set beside it must not
// replace the data, or the service would get bytes that its record does not describe.
TEST_F(TokenUploadTest, DirectUploadSendsTheFileItDescribesEvenWithAMemorySource) {
  uploader_->SetOption(kOptionUploadMode, "4");
  uploader_->SetOption(kOptionPackageFolder, dir_.path());
  Plan(4096, 3);
  for (size_t size : {size_t{10000}, size_t{40000}}) {
    SCOPED_TRACE(size);
    std::string file = PatternBytes(size, 3);
    std::string block = PatternBytes(size / 2, 9);
    uploader_->SetPath(dir_.Write("direct.bin", file));
    uploader_->SetMemorySource(1, reinterpret_cast<const uint8_t*>(block.data()),
                               static_cast<int32_t>(block.size()));
    size_t before = service_.post_count();
    EXPECT_EQ(Run(), 0);
    auto posts = service_.posts();
    ASSERT_EQ(posts.size(), before + 1);
    const SeenPost& post = posts.back();
    const auto& record = post.request.upload_body().app_infos(0);
    EXPECT_EQ(record.meta_info().file_md5(), Md5Of(file));
    EXPECT_EQ(record.chunk_md5(), Md5Of(file));
    EXPECT_EQ(record.chunk_length(), size);
    std::string archive = record.has_chunk_data()
                              ? record.chunk_data()
                              : (post.packages.empty() ? std::string() : post.packages[0]);
    EXPECT_EQ(UnzipPackage(archive), file);
  }
}

TEST_F(TokenUploadTest, ApkModeAddsTheOptionsAndSurvivesAFileThatIsNoApk) {
  uploader_->SetOption(kOptionUploadMode, "3");
  uploader_->SetOption(kOptionApkNumber, "77");
  uploader_->SetOption(811, "second");
  Plan(4096, 3);
  ASSERT_EQ(Run(), 0);
  auto uploads = UploadPosts(service_.posts());
  ASSERT_EQ(uploads.size(), 3u);
  const auto& meta = uploads[0].request.upload_body().app_infos(0).meta_info();
  EXPECT_EQ(meta.upload_mode(), 3u);
  EXPECT_EQ(meta.option_809(), 77);
  EXPECT_FALSE(meta.has_option_810());
  EXPECT_EQ(meta.option_811(), "second");
  EXPECT_FALSE(meta.has_mf_sha1());  // not an APK: no facts, and no failure either
}

}  // namespace
}  // namespace nimbix::test
