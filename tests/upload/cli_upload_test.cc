// `nimbix upload` as a user runs it, against a real nimbix-cloud.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Runs the tool with stdout and stderr on pipes.
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), NIMBIX_TOOL_PATH);
  int out[2], err[2];
  ToolRun run;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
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
  run.out = Slurp(out[0]);
  run.err = Slurp(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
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
  };
  const Case cases[] = {
      {{"upload", "--token-server", cloud_.TokenUrl(), file},
       "result:         -15 (the chunk could not be packaged"},
      {{"upload", "--token-server", "http://127.0.0.1:1/none", file},
       "result:         -1 (the token exchange failed"},
      {{"upload", "--token-server", cloud_.TokenUrl(), dir_.Write("empty.bin", "")},
       "result:         -2 (the file is missing, empty or unreadable"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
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

}  // namespace
}  // namespace nimbix::test
