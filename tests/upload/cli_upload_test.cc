// `nimbix upload` as a user runs it, against a real nimbix-cloud.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fault_matrix.h"
#include "support/cloud_fixture.h"
#include "upload/upload_test_util.h"
#include "util/hex.h"

namespace nimbix::test {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs the tool on a terminal; stdout and stderr both go to it.
ToolRun RunOnTerminal(std::vector<std::string> args) {
  args.insert(args.begin(), NIMBIX_TOOL_PATH);
  ToolRun run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return run;
  run.out = Slurp(master);  // ends with EIO once the tool has exited
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Starts the tool with stdout and stderr on pipes; Finish collects them.
struct Started {
  pid_t pid = -1;
  int out = -1, err = -1;
};

Started StartTool(std::vector<std::string> args) {
  args.insert(args.begin(), NIMBIX_TOOL_PATH);
  int out[2], err[2];
  Started s;
  if (pipe(out) != 0 || pipe(err) != 0) return s;
  s.pid = fork();
  if (s.pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return s;
  }
  if (s.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  s.out = out[0];
  s.err = err[0];
  return s;
}

ToolRun Finish(const Started& s) {
  ToolRun run;
  if (s.pid < 0) return run;
  run.out = Slurp(s.out);
  run.err = Slurp(s.err);
  close(s.out);
  close(s.err);
  int status = 0;
  waitpid(s.pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs the tool with stdout and stderr on pipes.
ToolRun RunTool(std::vector<std::string> args) {
  return Finish(StartTool(std::move(args)));
}

class CliUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudFixtureOptions options;
    options.extra_args = {"--chunk-size", "20000"};
    ASSERT_TRUE(cloud_.Start(options)) << cloud_.error();
    packages_ = dir_.File("packages");
    ASSERT_EQ(mkdir(packages_.c_str(), 0700), 0);
  }
  std::string Stored(const std::string& data) const {
    return ReadFileBytes(cloud_.UploadsPath() + "/" + HexLower(Sha1Of(data)));
  }

  CloudFixture cloud_;
  TempDir dir_;
  std::string packages_;
};

TEST_F(CliUploadTest, UploadsAFileAndPrintsItsOutputs) {
  std::string data = PatternBytes(50000, 41);
  std::string file = dir_.Write("a.bin", data);
  ToolRun run =
      RunTool({"upload", "--token-server", cloud_.TokenUrl(), "--package-dir", packages_, file});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("result:         0 (success: the service holds the whole file)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("upload wanted:  yes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("service error:  0 (no error)"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");  // no progress bar when stderr is no terminal
  EXPECT_EQ(Stored(data), data);
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_F(CliUploadTest, MemoryAndDirectUploads) {
  std::string data = PatternBytes(9000, 42);
  std::string file = dir_.Write("m.bin", data);
  ToolRun run = RunTool(
      {"upload", "--token-server", cloud_.TokenUrl(), "--memory", "--alias", "named-block", file});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Stored(data), data);
  bool named = false;
  for (const auto& e : cloud_.ReadLog()) {
    if (e.value("endpoint", "") == "token" &&
        e["request"]["body"]["token_body"]["app_infos"][0]["file_path"] == "named-block") {
      named = true;
    }
  }
  EXPECT_TRUE(named);

  std::string other = PatternBytes(30000, 43);
  run = RunTool({"upload", "--mode", "4", "--upload-url", cloud_.DirectUploadUrl(), "--package-dir",
                 packages_, dir_.Write("d.bin", other)});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Stored(other), other);
}

TEST_F(CliUploadTest, FailuresExitNonZeroWithTheirWords) {
  std::string file = dir_.Write("f.bin", PatternBytes(50000, 44));
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string cause;  // what the one stderr line says
  };
  const Case cases[] = {
      {{"upload", "--token-server", "http://127.0.0.1:1/none", file},
       "result:         -1 (the token exchange failed",
       "token exchange with the service at http://127.0.0.1:1/none failed (libcurl: "},
      {{"upload", "--token-server", cloud_.TokenUrl(), dir_.Write("empty.bin", "")},
       "result:         -2 (the file is missing, empty or unreadable",
       "the file is missing, empty or unreadable"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("nimbix upload: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
  }
  ToolRun missing = RunTool({"upload", dir_.File("missing.bin")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.bin"), std::string::npos) << missing.err;
  ToolRun usage = RunTool({"upload", "--mode", "7", file});
  EXPECT_EQ(usage.status, 2);
}

// The first chunk arrives, the second is answered with HTTP 500: the service holds part of
// the file, so the tool must not say success.
TEST_F(CliUploadTest, LaterChunkThatFailsIsNoSuccess) {
  ASSERT_TRUE(cloud_.InjectFault(
      R"([{"endpoint":"upload","delay_ms":0},{"endpoint":"upload","http_status":500}])"));
  std::string data = PatternBytes(50000, 46);
  ToolRun run = RunTool({"upload", "--token-server", cloud_.TokenUrl(), "--package-dir", packages_,
                         dir_.Write("part.bin", data)});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("result:         -8 (the upload post failed"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("upload post:    -8"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("the upload post failed (HTTP status 500)"), std::string::npos) << run.err;
  EXPECT_EQ(Stored(data), "");
  EXPECT_TRUE(FolderEntries(packages_).empty());
}

TEST_F(CliUploadTest, TerminalShowsChunksAndBytes) {
  std::string data = PatternBytes(50000, 45);
  ToolRun run = RunOnTerminal({"upload", "--token-server", cloud_.TokenUrl(), "--package-dir",
                               packages_, dir_.Write("t.bin", data)});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("] 1 chunk, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("] 3 chunks, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(file 50000 bytes)"), std::string::npos) << run.out;
  EXPECT_EQ(Stored(data), data);
}

// Without --package-dir a large chunk is packaged in a private temporary folder (under TMPDIR)
// that is gone afterwards; earlier versions failed such a file with -15.
TEST_F(CliUploadTest, WithoutAPackageFolderAPrivateOneIsUsedAndRemoved) {
  const std::string tmp = dir_.File("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  std::string data = PatternBytes(50000, 47);
  ToolRun run = RunTool({"upload", "--token-server", cloud_.TokenUrl(), dir_.Write("p.bin", data)});
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Stored(data), data);
  EXPECT_TRUE(FolderEntries(tmp).empty());
}

// SIGINT and SIGTERM while a chunk post waits for its answer: the upload is cancelled, its
// package files are removed and the tool exits 130 at once, long before the answer would come.
TEST_F(CliUploadTest, InterruptCancelsAndRemovesThePackages) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(cloud_.InjectFault(R"([{"endpoint":"upload","delay_ms":6000}])"));
    Started tool = StartTool({"upload", "--token-server", cloud_.TokenUrl(), "--package-dir",
                              packages_, dir_.Write("i.bin", PatternBytes(50000, 48))});
    ASSERT_GT(tool.pid, 0);
    // Wait until the first package file exists: the post is under way.
    for (int i = 0; i < 200 && FilesBelow(packages_).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(FilesBelow(packages_).empty());
    const auto start = std::chrono::steady_clock::now();
    kill(tool.pid, sig);
    ToolRun run = Finish(tool);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_LT(seconds, 3);  // the post is aborted, not waited for
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("result:         -5 (cancelled)"), std::string::npos) << run.out;
    EXPECT_TRUE(FolderEntries(packages_).empty());
    ASSERT_TRUE(cloud_.ClearFaults());
  }
}

// --timeout bounds the token exchange, and the failure says it timed out.
TEST_F(CliUploadTest, TimeoutBoundsTheExchangesAndIsNamed) {
  ASSERT_TRUE(cloud_.InjectFault(R"([{"endpoint":"token","delay_ms":4000,"count":3}])"));
  const auto start = std::chrono::steady_clock::now();
  ToolRun run = RunTool({"upload", "--timeout", "300", "--token-server", cloud_.TokenUrl(),
                         dir_.Write("t.bin", PatternBytes(1000, 49))});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_LT(ms, 3000);
  EXPECT_NE(run.err.find("timed out after 300 ms (libcurl: "), std::string::npos) << run.err;
}

// A name that is not UTF-8: the tool uploads the bytes it read, named by the escaped name; a
// direct upload, which sends the file by its path, is refused with the reason.
TEST_F(CliUploadTest, NamesThatAreNotUtf8GoAsMemory) {
  std::string data = PatternBytes(9000, 51);
  std::string file = dir_.Write("u\xff.bin", data);
  ToolRun run = RunTool({"upload", "--token-server", cloud_.TokenUrl(), file});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Stored(data), data);
  bool named = false;
  for (const auto& e : cloud_.ReadLog()) {
    if (e.value("endpoint", "") == "token" &&
        e["request"]["body"]["token_body"]["app_infos"][0]["file_path"] ==
            dir_.File("u\\xff.bin")) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
  ToolRun direct =
      RunTool({"upload", "--mode", "4", "--upload-url", cloud_.DirectUploadUrl(), file});
  EXPECT_EQ(direct.status, 1);
  EXPECT_NE(direct.err.find("u\\xff.bin: the name is not valid UTF-8"), std::string::npos)
      << direct.err;
}

// The result block in the machine formats.
TEST_F(CliUploadTest, JsonAndCsvResults) {
  std::string data = PatternBytes(5000, 50);
  std::string file = dir_.Write("j.bin", data);
  ToolRun json = RunTool({"upload", "--format", "json", "--token-server", cloud_.TokenUrl(), file});
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["result"], 0);
  EXPECT_EQ(parsed["token_result"], 0);
  EXPECT_EQ(parsed["service_error"], 0);
  ToolRun csv =
      RunTool({"upload", "--format", "csv", "--token-server", "http://127.0.0.1:1/x", file});
  EXPECT_EQ(csv.status, 1);
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
            "file,result,token_result,upload_wanted,upload_result,service_code,service_error");
  EXPECT_NE(csv.out.find(file + ",-1,-1,0,"), std::string::npos) << csv.out;
}

// The fault matrix's upload cells as the tool reports them: the same outputs as the library's,
// exit status 0 only for result 0, one line naming the failure otherwise, and the same upload
// completed by the next run. A fresh process starts on a fresh key: the first token exchange
// and the direct upload are key exchanges, the second token and every chunk version 11.
class CliUploadFaultTest : public ::testing::TestWithParam<e2e::Cell> {
 protected:
  void SetUp() override { StartCloud(); }
  void StartCloud() {
    CloudFixtureOptions options;
    options.extra_args = {"--chunk-size", "4096"};
    ASSERT_TRUE(cloud_.Start(options)) << cloud_.error();
  }
  std::vector<std::string> Args(const std::string& file, bool faulted) const {
    std::vector<std::string> a = {"upload", "--format", "json", "--token-server",
                                  cloud_.TokenUrl()};
    if (GetParam().op == e2e::Op::kDirect) {
      a.insert(a.end(), {"--mode", "4", "--upload-url", cloud_.DirectUploadUrl()});
    }
    if (faulted && GetParam().fault.hold == e2e::Hold::kPastTheLimit) {
      a.insert(a.end(), {"--timeout", "300"});
    }
    a.push_back(file);
    return a;
  }
  std::string Stored(const std::string& data) const {
    return ReadFileBytes(cloud_.UploadsPath() + "/" + HexLower(Sha1Of(data)));
  }

  CloudFixture cloud_;
  TempDir dir_;
};

TEST_P(CliUploadFaultTest, ExitStatusAndOutputs) {
  const e2e::Cell& c = GetParam();
  bool complete = false;
  const e2e::Outputs expected = e2e::Expected(c, &complete);
  const std::string data = PatternBytes(10000, 61);
  const std::string file = dir_.Write("m.bin", data);
  const std::vector<std::string> faulted = Args(file, true);
  ToolRun run;
  e2e::RunFaulted(
      &cloud_, c, 30000, [&] { run = RunTool(faulted); }, [&] { StartCloud(); });

  EXPECT_EQ(run.status, expected.result == 0 ? 0 : 1) << run.out << run.err;
  const auto out = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;
  EXPECT_EQ(out["result"], expected.result);
  EXPECT_EQ(out["service_error"], expected.last_error);
  if (c.op != e2e::Op::kDirect) {
    EXPECT_EQ(out["token_result"], expected.token);
    EXPECT_EQ(out["upload_wanted"], expected.wanted != 0);
    EXPECT_EQ(out["upload_result"], expected.upload);
    EXPECT_EQ(out["service_code"], expected.code);
  }
  if (expected.result == 0) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("nimbix upload: ", 0), 0u) << run.err;
    // The line names the step that failed and the service's code where there is one.
    // A direct upload reports no answer code, and has no token exchange to name.
    if (c.op == e2e::Op::kDirect) {
      EXPECT_EQ(run.err.find("token"), std::string::npos) << run.err;
    } else if (e2e::EffectOf(c) == e2e::Effect::kErrorCode) {
      EXPECT_NE(run.err.find("refused with error code 9"), std::string::npos) << run.err;
    }
    if (c.fault.hold == e2e::Hold::kPastTheLimit) {
      EXPECT_NE(run.err.find("timed out after 300 ms"), std::string::npos) << run.err;
    }
  }
  if (complete) {
    EXPECT_EQ(Stored(data), data);
  } else if (c.op != e2e::Op::kDirect) {
    EXPECT_NE(Stored(data), data);
  }

  ASSERT_TRUE(cloud_.ClearFaults());
  const ToolRun again = RunTool(Args(file, false));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Stored(data), data);
}

std::vector<e2e::Cell> CliUploadCells() {
  using e2e::Op;
  using e2e::Phase;
  std::vector<e2e::Cell> cells =
      e2e::Cells({Op::kToken, Op::kChunk}, {Phase::kFirst, Phase::kLater});
  for (const e2e::Cell& c : e2e::Cells({Op::kDirect}, {Phase::kFirst})) cells.push_back(c);
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Matrix, CliUploadFaultTest, ::testing::ValuesIn(CliUploadCells()),
                         e2e::CellName);

}  // namespace
}  // namespace nimbix::test
