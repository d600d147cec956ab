// The HTTP client against a local HTTP server, through the real network library, alone and
// under an uploader.
#include "query/curl_http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http_test_server.h"
#include "support/temp_dir.h"
#include "upload/so_uploader.h"
#include "vproto/key_store.h"

namespace nimbix {
namespace {

// Each test gets its own server_ with an empty request log, so request counts start at zero, while
// the loaded network library in loader_ is shared by the whole suite. Test bodies declare the
// client before the buffers, so the buffers go first and never outlive the client whose reply they
// may borrow.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loader_ = new CNetBaseLoader();
    ASSERT_EQ(loader_->Load(NIMBIX_NETLIB_PATH), 1);
  }
  static void TearDownTestSuite() {
    delete loader_;
    loader_ = nullptr;
  }

  // The length comes from the string and not from a terminator, so zero bytes inside it are sent
  // too.
  static void Fill(CSimpleBuffer& buffer, const std::string& bytes) {
    ASSERT_NE(buffer.Alloc(static_cast<uint32_t>(bytes.size()), 0), nullptr);
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  }
  static std::string Text(const CSimpleBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  }

  static CNetBaseLoader* loader_;
  test::HttpTestServer server_;
};

CNetBaseLoader* CurlHttpClientTest::loader_ = nullptr;

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST_F(CurlHttpClientTest, PostsTheBodyWithItsHeadersAndLendsTheReply) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  // The explicit length keeps the zero byte: without the 7 the string would end after "pa".
  const std::string payload("pa\0ck\x01t", 7);
  Fill(request, payload);
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), nullptr, request, &response, 2000), 1);
  EXPECT_EQ(Text(response), "echo:" + payload);
  // The buffer borrows the reply's bytes and does not own them, so they must be read before the
  // client's next post.
  EXPECT_NE(response.borrowed(), 0);

  // Requests() returns a copy; keeping it in a local keeps the iterators used below valid.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[0].headers.find("Connection")->second, "Keep-Alive");
  EXPECT_EQ(requests[0].headers.find("Cache-Control")->second, "no-cache");
}

TEST_F(CurlHttpClientTest, StatusFrom200To300Succeeds) {
  struct Case {
    int status;
    int result;
  };
  // The accepted range includes its upper end: 300 still succeeds and 301 is the first to fail.
  const Case cases[] = {{200, 1}, {201, 1}, {299, 1}, {300, 1}, {301, 0}, {404, 0}, {500, 0}};
  CurlHttpClient client(*loader_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A failed post leaves the response untouched, so the buffers are new in each round; a shared
    // one would still hold the 11 bytes of the last success.
    CSimpleBuffer request, response;
    Fill(request, "x");
    const std::string url = server_.Url("/status/" + std::to_string(c.status));
    EXPECT_EQ(client.Post(url.c_str(), nullptr, request, &response, 2000), c.result);
    EXPECT_EQ(response.size(), c.result ? std::strlen("status body") : 0u);
  }
}

TEST_F(CurlHttpClientTest, FailuresLeaveTheResponseBufferAlone) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, "x");
  // The buffer starts out attached to this array, so the pointer and size checks at the end show
  // whether one of the failed posts replaced it.
  uint8_t mine[3] = {1, 2, 3};
  response.Attach(mine, 3);
  // Relies on nothing listening on port 1 of the loopback address, so that the connection is
  // refused.
  const std::string unreachable = "http://127.0.0.1:1/";
  const char* urls[] = {nullptr, "", unreachable.c_str()};
  for (const char* url : urls) {
    EXPECT_EQ(client.Post(url, nullptr, request, &response, 1000), 0);
  }
  const std::string empty = server_.Url("/empty");
  // The server answers 200 here, yet a reply without a body counts as a failure.
  EXPECT_EQ(client.Post(empty.c_str(), nullptr, request, &response, 1000), 0);
  EXPECT_EQ(response.data(), mine);
  EXPECT_EQ(response.size(), 3u);

  // Without a loaded network library nothing is sent.
  CNetBaseLoader unloaded;
  CurlHttpClient orphan(unloaded);
  const std::string echo = server_.Url("/echo");
  EXPECT_EQ(orphan.Post(echo.c_str(), nullptr, request, &response, 1000), 0);
  EXPECT_EQ(server_.Requests().size(), 1u);  // only the /empty one
}

TEST_F(CurlHttpClientTest, LargeRepliesArriveWholeAndTheNextPostReplacesThem) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, "x");
  ASSERT_EQ(client.Post(server_.Url("/big/100000").c_str(), nullptr, request, &response, 5000), 1);
  ASSERT_EQ(response.size(), 100000u);
  bool intact = true;
  for (uint32_t i = 0; i < response.size(); ++i) {
    // The server fills byte i with i * 7 + 3 cut to eight bits: byte 36 is 255 and byte 37 wraps
    // to 6. One flag for the loop gives a single failure instead of up to 100000.
    intact = intact && response.data()[i] == static_cast<uint8_t>(i * 7 + 3);
  }
  EXPECT_TRUE(intact);

  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), nullptr, request, &response, 2000), 1);
  EXPECT_EQ(Text(response), "echo:x");
}

TEST_F(CurlHttpClientTest, EmptyBodyIsSentEmptyAndNeverReadFromStandardInput) {
  // Standard input holds bytes; a post without a body must not send them.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "STDIN", 5), 5);
  // With the write end closed, a read of standard input would give the five bytes and then end of
  // file instead of blocking.
  close(pipe_fds[1]);
  const int saved_stdin = dup(0);
  dup2(pipe_fds[0], 0);
  close(pipe_fds[0]);

  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  // The result is only stored here and checked after standard input is restored, because a failing
  // ASSERT_EQ leaves the test at once and later tests would inherit the pipe.
  const int result = client.Post(server_.Url("/echo").c_str(), "form", request, &response, 2000);
  dup2(saved_stdin, 0);
  close(saved_stdin);

  ASSERT_EQ(result, 1);
  EXPECT_EQ(Text(response), "echo:");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  // With an empty request body even the "form" spec yields no form part.
  EXPECT_TRUE(requests[0].form.empty());
}

void CountRun(void* runs) {
  ++*static_cast<int*>(runs);
}

// The sent work runs once per post, once the progress reports the whole request sent, and not
// once the post is cancelled.
TEST_F(CurlHttpClientTest, SentWorkRunsOnceWhenTheWholeRequestIsOut) {
  CurlHttpClient client(*loader_);
  int runs = 0;
  client.SetSentWork(&CountRun, &runs);
  struct Step {
    int64_t ultotal, ulnow;
    int runs;
  };
  // All steps go to one client with no post in between, so its state carries over: a total of 0
  // does not count as sent, 99 of 100 is too early, 100 of 100 runs the work, and repeating that
  // report does not run it again.
  const Step steps[] = {{0, 0, 0}, {100, 0, 0}, {100, 99, 0}, {100, 100, 1}, {100, 100, 1}};
  for (const Step& step : steps) {
    EXPECT_EQ(CurlHttpClient::ProgressCallback(&client, 0, 0, step.ultotal, step.ulnow), 0);
    EXPECT_EQ(runs, step.runs) << step.ultotal << " " << step.ulnow;
  }

  // Through the network library: a form with a file part, posted twice.
  test::TempDir dir;
  const std::string file = dir.Write("chunk.bin", std::string(200000, 'c'));
  CSimpleBuffer request, response;
  Fill(request, "info");
  // The first line names the part that carries the request body; the second is name=path for a
  // file to attach.
  const std::string spec = "SuspiciousFileinfo\nSuspiciousFiledata=" + file;
  runs = 0;
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), spec.c_str(), request, &response, 2000), 1);
  EXPECT_EQ(runs, 1);
  // Each post arms the work again, so the count goes to 2; with the work cleared, the third post
  // leaves it there.
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), spec.c_str(), request, &response, 2000), 1);
  EXPECT_EQ(runs, 2);
  client.SetSentWork(nullptr, nullptr);
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), spec.c_str(), request, &response, 2000), 1);
  EXPECT_EQ(runs, 2);

  CurlHttpClient cancelled(*loader_);
  runs = 0;
  cancelled.SetSentWork(&CountRun, &runs);
  cancelled.Cancel();
  // Called directly, because a post would first forget the cancel. The nonzero result tells the
  // network library to abort the transfer, even though the request is reported as fully sent.
  EXPECT_EQ(CurlHttpClient::ProgressCallback(&cancelled, 0, 0, 100, 100), 1);
  EXPECT_EQ(runs, 0);
}

TEST_F(CurlHttpClientTest, FormSpecBuildsAMultipartForm) {
  test::TempDir dir;
  // A folder with '=' in its name: the part name ends at the first one.
  const std::string file = dir.Write("p=q/chunk.bin", "file bytes");

  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, std::string("info\0bytes", 10));
  const std::string spec = "SuspiciousFileinfo\nSuspiciousFiledata=" + file;
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), spec.c_str(), request, &response, 2000), 1);
  // A spec without a second line makes a form with the body as its single part.
  ASSERT_EQ(client.Post(server_.Url("/echo").c_str(), "onlypart", request, &response, 2000), 1);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& form = requests[0].form;
  ASSERT_EQ(form.size(), 2u);
  ASSERT_EQ(form.count("SuspiciousFileinfo"), 1u);
  EXPECT_EQ(form.find("SuspiciousFileinfo")->second.contents, std::string("info\0bytes", 10));
  EXPECT_EQ(form.find("SuspiciousFileinfo")->second.file_name, "");
  ASSERT_EQ(form.count("SuspiciousFiledata"), 1u);
  EXPECT_EQ(form.find("SuspiciousFiledata")->second.contents, "file bytes");
  // Only the last path component is sent as the file name, not the folders before it.
  EXPECT_EQ(form.find("SuspiciousFiledata")->second.file_name, "chunk.bin");
  ASSERT_EQ(requests[1].form.size(), 1u);
  EXPECT_EQ(requests[1].form.begin()->first, "onlypart");
}

TEST_F(CurlHttpClientTest, MalformedFormSpecSendsNothing) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, "x");
  // In turn: a file line without '=', an empty part name and an empty path.
  const char* specs[] = {"info\nno-equals-sign", "info\n=path", "info\nname="};
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(client.Post(server_.Url("/echo").c_str(), spec, request, &response, 2000), 0);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CurlHttpClientTest, TimeLimitBoundsASlowReply) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, "x");
  const auto start = Clock::now();
  EXPECT_EQ(client.Post(server_.Url("/slow").c_str(), nullptr, request, &response, 300), 0);
  const long elapsed = MsSince(start);
  // The server holds /slow for up to ten seconds, so a return in this window comes from the 300 ms
  // limit. The lower bound rules out a post that failed at once, with 50 ms of slack for timers.
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 1500);
}

TEST_F(CurlHttpClientTest, CancelFromAnotherThreadAbortsAWaitingTransfer) {
  CurlHttpClient client(*loader_);
  CSimpleBuffer request, response;
  Fill(request, "x");
  Clock::time_point cancelled_at;
  // Waiting for the server to log the request puts the cancel after the start of the post, which
  // would otherwise forget it.
  std::thread canceller([&] {
    while (server_.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled_at = Clock::now();
    client.Cancel();
  });
  const int result = client.Post(server_.Url("/slow").c_str(), nullptr, request, &response, 10000);
  // Taken before the join, so the wait for the thread is not measured; cancelled_at is read only
  // after the join, which makes the other thread's write visible.
  const auto returned_at = Clock::now();
  canceller.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - cancelled_at).count(),
      100);

  // A cancel is forgotten when the next post starts.
  client.Cancel();
  server_.Release();
  EXPECT_EQ(client.Post(server_.Url("/echo").c_str(), nullptr, request, &response, 2000), 1);
}

// Cancels its uploader as its first post begins: after the form poster's last check and
// before the client starts the transfer, where the client forgets its own earlier cancels.
class CancelAsPostBegins : public CurlHttpClient {
 public:
  CancelAsPostBegins(const CNetBaseLoader& loader, CSoUploader** uploader)
      : CurlHttpClient(loader), uploader_(uploader) {}
  int32_t Post(const char* url, const char* form_spec, const CSimpleBuffer& request_body,
               CSimpleBuffer* response_body, int32_t timeout_ms) override {
    // Fires on the first post only. The base Post then forgets the client's own cancel, so
    // something other than the client's memory of it has to stop the transfer.
    if (!fired_) {
      fired_ = true;
      (*uploader_)->Cancel();
    }
    return CurlHttpClient::Post(url, form_spec, request_body, response_body, timeout_ms);
  }

 private:
  CSoUploader** uploader_;
  bool fired_ = false;
};

TEST_F(CurlHttpClientTest, UploadCancelJustBeforeThePostStartsSendsNothing) {
  test::TempDir dir;
  const std::string path = dir.Write("file.bin", std::string(5000, 'u'));
  for (const char* mode : {"5", "4"}) {  // the token request and the direct upload
    KeyStore keys;
    CSoUploader uploader(keys);
    // The client keeps the address of this pointer and follows it when it posts, so self must stay
    // alive through DoUpload.
    CSoUploader* self = &uploader;
    uploader.set_http_client_factory(
        [&self] { return std::make_unique<CancelAsPostBegins>(*loader_, &self); });
    uploader.SetPath(path);
    uploader.SetOption(kOptionUploadMode, mode);
    uploader.SetTokenServer(server_.Url("/slow"));
    uploader.SetOption(kOptionDirectUrl, server_.Url("/slow"));
    // Both limits lie well above the 1500 ms bound below, so a lost cancel shows as a slow return
    // as well as an extra request on the server.
    uploader.SetOption(kOptionTokenTimeout, "4000");
    uploader.SetOption(kOptionUploadTimeout, "4000");
    const size_t seen = server_.Requests().size();
    UploadOutputs out;
    const auto start = Clock::now();
    EXPECT_EQ(uploader.DoUpload(&out), -5) << mode;
    EXPECT_LT(MsSince(start), 1500) << mode;
    EXPECT_EQ(server_.Requests().size(), seen) << mode;
  }
}

TEST_F(CurlHttpClientTest, PrintsNothingOnStandardOutputOrError) {
  test::TempDir dir;
  const std::string capture = dir.File("out.txt");
  const int fd = open(capture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Flushing first sends output already buffered to the real streams and not into the capture
  // file.
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  // The descriptors themselves are redirected, so direct writes by the network library are caught
  // as well as stdio output. Both share one file offset and do not overwrite each other.
  dup2(fd, 1);
  dup2(fd, 2);
  {
    // The inner scope destroys the client while the capture is still on, so anything printed
    // during its teardown counts too.
    CurlHttpClient client(*loader_);
    CSimpleBuffer request, response;
    Fill(request, "x");
    // Only what the posts print is under test; the streams are restored below.
    (void)client.Post(server_.Url("/big/300000").c_str(), nullptr, request, &response, 5000);
    (void)client.Post(server_.Url("/slow").c_str(), nullptr, request, &response, 1200);
  }
  // Text still in the stdio buffers must reach the capture file before the descriptors are
  // switched back, or it would escape the check.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fd);
  EXPECT_EQ(test::ReadFileBytes(capture), "");
}

}  // namespace
}  // namespace nimbix
