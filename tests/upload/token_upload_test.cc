// The token-and-chunk cycles and the direct upload against the in-process fake service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "upload/chunk_package.h"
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
                   -2, 0, 1, 0},
        // chunk_size x (chunk_index - 1) is 2^32: in 32 bits it would wrap to offset 0 and
        // send the first bytes under chunk 3 (or 5).
        AnswerCase{"OffsetOfFourGibibytes",
                   [](FakeReply* r) {
                     FirstAnswer(r)->set_chunk_size(0x80000000u);
                     FirstAnswer(r)->set_chunk_index(3);
                   },
                   -2, 0, 1, 0},
        AnswerCase{"OffsetJustPastFourGibibytes",
                   [](FakeReply* r) {
                     FirstAnswer(r)->set_chunk_size(0x40000000u);
                     FirstAnswer(r)->set_chunk_index(5);
                     FirstAnswer(r)->set_chunk_count(5);
                   },
                   -2, 0, 1, 0},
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

// Once a chunk has arrived, every later failure is still the failure of its step: the service
// holds only part of the file. The six posts are token 1, chunk 1, token 2, chunk 2, token 3
// and chunk 3; the case spoils one of them.
struct LaterFailureCase {
  const char* name;
  size_t post;  // 1-based position of the spoiled post
  std::function<void(FakeReply*)> edit;
  int32_t result;
  int32_t token_result;
  int32_t upload_result;
  int32_t service_code;
};

void PrintTo(const LaterFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class LaterFailureTest : public TokenUploadTest,
                         public ::testing::WithParamInterface<LaterFailureCase> {};

TEST_P(LaterFailureTest, FailsTheUploadWithTheCodeOfItsStep) {
  const LaterFailureCase& c = GetParam();
  Plan(4096, 3);
  service_.responder = [this, &c](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (service_.post_count() + 1 == c.post) c.edit(&reply);
    return reply;
  };
  EXPECT_EQ(Run(), c.result);
  EXPECT_EQ(out_.token_result, c.token_result);
  EXPECT_EQ(out_.upload_wanted, 1);
  EXPECT_EQ(out_.upload_result, c.upload_result);
  EXPECT_EQ(out_.service_code, c.service_code);
  EXPECT_EQ(service_.post_count(), c.post);  // nothing after the failing step
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LaterFailureTest,
    ::testing::Values(
        LaterFailureCase{"SecondTokenRefused", 3,
                         [](FakeReply* r) { r->response.mutable_header()->set_error_code(9); }, -1,
                         -1, 0, 0},
        LaterFailureCase{"SecondTokenUndecodable", 3, [](FakeReply* r) { r->raw_garbage = true; },
                         -1, -1, 0, 0},
        LaterFailureCase{"SecondTokenPostFails", 3, [](FakeReply* r) { r->transport_ok = false; },
                         -1, -1, 0, 0},
        LaterFailureCase{"SecondChunkPostFails", 4, [](FakeReply* r) { r->transport_ok = false; },
                         -8, 0, -8, 0},
        LaterFailureCase{"SecondChunkUndecodable", 4,
                         [](FakeReply* r) {
                           r->response.clear_header();  // no longer a complete Response
                         },
                         -1, 0, -1, -1},
        LaterFailureCase{"SecondChunkServiceError", 4,
                         [](FakeReply* r) { r->response.mutable_header()->set_error_code(12); }, -1,
                         0, -1, 12},
        LaterFailureCase{"ReassembledFileRefused", 6,
                         [](FakeReply* r) { r->response.mutable_header()->set_error_code(14); }, -1,
                         0, -1, 14}),
    [](const ::testing::TestParamInfo<LaterFailureCase>& info) { return info.param.name; });

// A later chunk that cannot be sent fails the upload with its code, and the outputs say that
// this chunk was not sent rather than show the success of the one before.
// The next chunk is packaged while the current one is posted: a memory block changed after
// that post (the host must not, but it shows which bytes were packaged when) still sends the
// bytes it held then. Only when both packages fit the bound together.
TEST_F(TokenUploadTest, NextChunkIsPackagedWhileTheCurrentOneIsPosted) {
  const size_t pair = 2 * HeldPackageCapacity(20000);
  for (size_t limit : {size_t{kMaxHeldPackageBytes}, pair, pair - 1}) {
    SCOPED_TRACE(limit);
    const bool ahead = limit >= pair;
    std::string block = PatternBytes(60000, 11);
    const std::string original = block;
    FakeUploadService service;
    auto uploader = MakeUploader(service);
    uploader->SetOption(kOptionUploadMode, "5");
    uploader->SetMemorySource(1, reinterpret_cast<const uint8_t*>(block.data()), 60000);
    const std::string packages = dir_.File("packages");
    (void)mkdir(packages.c_str(), 0700);
    uploader->SetOption(kOptionPackageFolder, packages);
    uploader->set_held_package_limit(static_cast<uint32_t>(limit));
    ChunkPlan plan(20000, 3);
    size_t tokens = 0;
    service.responder = [&](const SeenPost& post) {
      if (post.request.has_token_body() && ++tokens == 2) block.replace(20000, 40000, 40000, 'x');
      return plan.Answer(post);
    };
    UploadOutputs out;
    ASSERT_EQ(uploader->DoUpload(&out), 0);
    ASSERT_EQ(plan.chunk_payloads.size(), 3u);
    EXPECT_EQ(plan.chunk_payloads[1],
              ahead ? original.substr(20000, 20000) : std::string(20000, 'x'));
    // The chunk after the next was made after the change either way.
    EXPECT_EQ(plan.chunk_payloads[2], std::string(20000, 'x'));
    EXPECT_TRUE(FolderEntries(packages).empty());
  }
}

// A chunk made ahead is used only for the very chunk the next answer names, of the source as
// it is then; anything else is packaged anew. Cancelling leaves no file either way.
TEST_F(TokenUploadTest, ChunkMadeAheadIsDroppedWhenTheServiceAsksOtherwise) {
  const std::string data = PatternBytes(100000, 12);
  const std::string changed = PatternBytes(100000, 13);
  const std::string packages = dir_.File("packages");
  ASSERT_EQ(mkdir(packages.c_str(), 0700), 0);
  struct Case {
    const char* name;
    uint32_t index;       // of the second answer
    uint32_t chunk_size;  // of the second answer
    bool rewrite;         // the file changes before the second answer
  };
  const Case cases[] = {
      {"the expected chunk", 2, 20000, false},   {"a later chunk", 3, 20000, false},
      {"the same chunk again", 1, 20000, false}, {"another chunk size", 2, 16384, false},
      {"the file rewritten", 2, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("ahead.bin", data);
    FakeUploadService service;
    auto uploader = MakeUploader(service);
    uploader->SetPath(path);
    uploader->SetOption(kOptionUploadMode, "5");
    uploader->SetOption(kOptionPackageFolder, packages);
    ChunkPlan plan(20000, 2);
    plan.edit_token[2] = [&c](TokenResponseBody_AppInfo* a) {
      a->set_chunk_index(c.index);
      a->set_chunk_size(c.chunk_size);
    };
    size_t tokens = 0;
    service.responder = [&](const SeenPost& post) {
      if (c.rewrite && post.request.has_token_body() && ++tokens == 2) {
        dir_.Write("ahead.bin", changed);
      }
      return plan.Answer(post);
    };
    UploadOutputs out;
    ASSERT_EQ(uploader->DoUpload(&out), 0);
    ASSERT_EQ(plan.chunk_payloads.size(), 2u);
    const auto uploads = UploadPosts(service.posts());
    ASSERT_EQ(uploads.size(), 2u);
    const auto& second = uploads[1].request.upload_body().app_infos(0);
    const std::string& now = c.rewrite ? changed : data;
    EXPECT_EQ(plan.chunk_payloads[1],
              now.substr(size_t{c.chunk_size} * (c.index - 1), c.chunk_size));
    EXPECT_EQ(second.chunk_md5(), Md5Of(plan.chunk_payloads[1]));
    EXPECT_TRUE(FolderEntries(packages).empty());
  }

  // A cancel during the post that made the next chunk ready: nothing stays behind.
  const std::string path = dir_.Write("ahead.bin", data);
  FakeUploadService service;
  auto uploader = MakeUploader(service);
  uploader->SetPath(path);
  uploader->SetOption(kOptionUploadMode, "5");
  uploader->SetOption(kOptionPackageFolder, packages);
  ChunkPlan plan(20000, 5);
  service.responder = [&](const SeenPost& post) {
    if (post.request.has_upload_body()) uploader->Cancel();
    return plan.Answer(post);
  };
  UploadOutputs out;
  EXPECT_EQ(uploader->DoUpload(&out), -5);
  EXPECT_EQ(UploadPosts(service.posts()).size(), 1u);
  EXPECT_TRUE(FolderEntries(packages).empty());
}

TEST_F(TokenUploadTest, LaterChunkThatCannotBeSentFailsTheUpload) {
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
       -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.responder = nullptr;
    Plan(4096, 3);
    plan_->edit_token[2] = c.edit;
    EXPECT_EQ(Run(), c.code);
    EXPECT_EQ(out_.token_result, 0);
    EXPECT_EQ(out_.upload_wanted, 1);
    EXPECT_EQ(out_.upload_result, c.code);
    EXPECT_EQ(out_.service_code, 0);
    EXPECT_EQ(plan_->chunk_lengths, std::vector<uint32_t>{4096});
  }
}

// A source that vanishes after the first chunk used to make the next token entry unbuildable,
// which read as an answer that wants nothing: success with part of the file sent.
TEST_F(TokenUploadTest, SourceThatVanishesMidUploadFailsIt) {
  Plan(4096, 3);
  service_.responder = [this](const SeenPost& post) {
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_upload_body()) std::remove(path_.c_str());
    return reply;
  };
  EXPECT_EQ(Run(), -2);
  EXPECT_EQ(out_.upload_result, 0);
  EXPECT_EQ(UploadPosts(service_.posts()).size(), 1u);
  EXPECT_EQ(TokenPosts(service_.posts()).size(), 1u);
}

// Sources that cannot be read end the upload with -2 before anything is posted, as a missing
// file does; none of them may block (a FIFO without a writer would, if it were opened).
TEST_F(TokenUploadTest, SourceThatCannotBeReadIsMinusTwoWithoutAPost) {
  const std::string fifo = dir_.File("fifo");
#if !defined(_WIN32)  // Windows has no FIFOs in its file system
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
  static const uint8_t kByte = 1;
  struct Case {
    const char* name;
    const char* mode;
    std::string path;
    bool memory;
    const uint8_t* data;
    int32_t length;
  };
  const Case cases[] = {
    {"Folder", "5", dir_.path(), false, nullptr, 0},
    {"FolderDirect", "4", dir_.path(), false, nullptr, 0},
#if !defined(_WIN32)
    {"Fifo", "5", fifo, false, nullptr, 0},
    {"FifoDirect", "4", fifo, false, nullptr, 0},
    {"FifoBesideAMemoryBlock", "5", fifo, true, &kByte, 1},
#endif
    {"NullMemory", "5", "", true, nullptr, 100},
    {"EmptyMemory", "5", "", true, &kByte, 0},
    {"NegativeMemoryLength", "5", "", true, &kByte, -5},
  };
  Plan(4096, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUploadService service;
    ChunkPlan plan(4096, 3);
    service.responder = [&plan](const SeenPost& post) { return plan.Answer(post); };
    auto uploader = MakeUploader(service);
    uploader->SetOption(kOptionUploadMode, c.mode);
    uploader->SetPath(c.path);
    uploader->SetMemorySource(c.memory ? 1 : 0, c.data, c.length);
    UploadOutputs out;
    int32_t result = 99;
    EXPECT_TRUE(
        FinishesWithin(std::chrono::seconds(5), fifo, [&] { result = uploader->DoUpload(&out); }));
    EXPECT_EQ(result, -2);
    EXPECT_EQ(out.token_result, -1);
    EXPECT_EQ(out.upload_wanted, 0);
    EXPECT_EQ(service.post_count(), 0u);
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

// Large chunks are packaged in a folder made for the upload: owner only, below the package
// folder, gone when the upload ends, whether it succeeded or failed.
TEST_F(TokenUploadTest, PackagesLiveInAPrivateFolderOfTheUpload) {
  const std::string packages = dir_.File("packages");
  ASSERT_EQ(mkdir(packages.c_str(), 0777), 0);
#if !defined(_WIN32)
  ASSERT_EQ(chmod(packages.c_str(), 0777), 0);  // a folder that every user may write to
#endif
  uploader_->SetOption(kOptionPackageFolder, packages);
  data_ = PatternBytes(50000, 4);
  uploader_->SetPath(dir_.Write("sample.bin", data_));
  std::vector<std::string> folders;
  Plan(20000, 3);
  service_.responder = [&](const SeenPost& post) {
    for (const std::string& container : post.container_names) {
      std::string folder = container.substr(0, LastSeparator(container));
      folders.push_back(folder);
      struct stat st {};
      EXPECT_EQ(lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
#if !defined(_WIN32)  // Windows folders have no POSIX mode bits or owner id
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
      EXPECT_EQ(st.st_uid, geteuid());
#endif
    }
    return plan_->Answer(post);
  };
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(plan_->data(), data_);
  ASSERT_EQ(folders.size(), 2u);  // 20000, 20000, then 10000 inside the message
  EXPECT_EQ(folders[0], folders[1]);
  EXPECT_EQ(folders[0].substr(0, LastSeparator(folders[0])), packages);
  EXPECT_TRUE(FolderEntries(packages).empty());

  // A failed upload takes its folder along as well, and the next one makes another.
  Plan(20000, 3);
  service_.responder = [&](const SeenPost& post) {
    for (const std::string& container : post.container_names) folders.push_back(container);
    FakeReply reply = plan_->Answer(post);
    if (post.request.has_upload_body()) reply.transport_ok = false;
    return reply;
  };
  EXPECT_EQ(Run(), -8);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_NE(folders[2].substr(0, LastSeparator(folders[2])), folders[0]);
  EXPECT_TRUE(FolderEntries(packages).empty());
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
