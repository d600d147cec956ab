// The POSIX side of CloudFixture: the service is a child process of the test.
#include "support/cloud_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <chrono>
#include <cstring>
#include <thread>

namespace nimbix::test {

namespace {

using Clock = std::chrono::steady_clock;

// fork + exec with stdout (and stderr, when merge_stderr) into a pipe; returns the pid. The
// child runs in cwd when given and reads stdin_fd when it is not -1 (otherwise /dev/null).
pid_t Spawn(const std::vector<std::string>& args, int* read_fd, bool merge_stderr,
            const std::string& cwd = "", int stdin_fd = -1) {
  int fds[2];
  // With O_CLOEXEC both original ends vanish at exec, while the copies that dup2 makes lose the
  // flag and stay. The program therefore holds the write end only as its output streams, and the
  // reader sees end of file once they are closed.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // A test that dies leaves no service behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], STDOUT_FILENO);
    if (merge_stderr) dup2(fds[1], STDERR_FILENO);
    // An absent stdin becomes /dev/null, so a child that reads gets end of file at once.
    if (stdin_fd < 0) stdin_fd = open("/dev/null", O_RDONLY);
    dup2(stdin_fd, STDIN_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the test by fork, which would
    // otherwise run or be flushed twice.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does no PATH search and returns only on failure, so 127 is the exit status of a binary
    // that could not be run.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or its reads would never reach end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *read_fd = fds[0];
  return pid;
}

}  // namespace

// Starts the service and returns once its port is known. A call while it is running succeeds
// without looking at the new options.
bool CloudFixture::Start(const CloudFixtureOptions& options) {
  if (running()) return true;
  error_.clear();
  // Port 0 leaves the choice of port to the system, so the loop below has to learn it from the
  // output.
  std::vector<std::string> args = {BinaryPath(),  "--listen", "127.0.0.1",    "--port",
                                   "0",           "--db",     DatabasePath(), "--uploads",
                                   UploadsPath(), "--log",    LogPath()};
  if (!options.no_key_file_setting) {
    args.push_back("--key-file");
    args.push_back(options.key_file.empty() ? DevKeyFile() : options.key_file);
  }
  if (options.enable_control) args.push_back("--enable-control");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // stderr stays out of the pipe, since a message there could take the place of the first line,
  // the only one examined below.
  pid_ = Spawn(args, &stdout_fd_, false);
  if (pid_ < 0) {
    error_ = "cannot start " + BinaryPath();
    return false;
  }
  // Read stdout until the "listening on HOST:PORT" line.
  std::string seen;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    size_t nl = seen.find('\n');
    if (nl != std::string::npos) {
      std::string line = seen.substr(0, nl);
      size_t colon = line.rfind(':');
      if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
        port_ = std::atoi(line.c_str() + colon + 1);
        if (port_ > 0) return true;
      }
      break;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    // The wait is cut into 100 ms slices so that the deadline is checked again even when nothing
    // arrives.
    if (poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) break;  // the process ended
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  error_ = "nimbix-cloud did not report its port (output: \"" + seen + "\")";
  // Already failing with error_ set; the stop only ends the process.
  (void)Stop();
  return false;
}

// Only sends the signal: pid_ and port_ keep their values, and Stop() still has to be called to
// reap the child and clear them.
bool CloudFixture::Kill() {
  return running() && kill(pid_, SIGKILL) == 0;
}

// Returns the exit code of a service that ended by itself or on SIGTERM, and -1 when none was
// started, a signal ended it, or it outlasted the ten seconds.
int CloudFixture::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  int result = -1;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // WNOHANG yields 0 while the child still runs, which leads to the 10 ms sleep and another
    // round.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0 || Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forgetting the pid matters because the system may reuse a reaped one; a second Stop() returns
  // -1 before it signals anything.
  pid_ = -1;
  port_ = 0;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return result;
}

int CloudFixture::RunBinary(const std::vector<std::string>& args, std::string* out,
                            const RunOptions& run) {
  std::vector<std::string> full = {run.binary.empty() ? BinaryPath() : run.binary};
  full.insert(full.end(), args.begin(), args.end());
  // The input goes through a pipe written before the child starts; it must fit the pipe.
  int in[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (!run.stdin_text.empty() && write(in[1], run.stdin_text.data(), run.stdin_text.size()) !=
                                     static_cast<ssize_t>(run.stdin_text.size())) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  // Closing the write end lets the child see end of file after the text.
  close(in[1]);
  int fd = -1;
  pid_t pid = Spawn(full, &fd, true, run.cwd, in[0]);
  close(in[0]);
  if (pid < 0) return -1;
  std::string text;
  bool timed_out = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(run.timeout_ms);
  for (;;) {
    // The time left is worked out anew each round, so a child that keeps printing cannot extend
    // its limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero bytes means that no process holds the write end any more.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The kill has to come before the blocking waitpid, which would otherwise wait for a child that
  // may never end.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Output collected before a timeout is still handed over, although the result is then -1.
  if (out) *out = text;
  if (timed_out) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True only for status 200 with a valid JSON body. A method other than POST or DELETE is sent as
// GET, and body goes out with POST only.
bool CloudFixture::Control(const char* method, const std::string& path, const std::string& body,
                           nlohmann::json* reply) {
  if (!running()) return false;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  httplib::Result res = std::strcmp(method, "POST") == 0
                            ? client.Post(path.c_str(), body, "application/json")
                        : std::strcmp(method, "DELETE") == 0 ? client.Delete(path.c_str())
                                                             : client.Get(path.c_str());
  if (!res || res->status != 200) return false;
  *reply = nlohmann::json::parse(res->body, nullptr, false);
  return !reply->is_discarded();
}

}  // namespace nimbix::test
