// A real nimbix-cloud process for end-to-end tests.
//
// CloudFixture starts the service binary of this build on a free loopback port with its own
// temporary folder (database, uploads, request log), the development key file of the build
// and the control endpoint enabled, and stops it (SIGTERM) when destroyed.
//
//   nimbix::test::CloudFixture cloud;
//   ASSERT_TRUE(cloud.Start()) << cloud.error();
//   cloud.AddVerdict("mf_sha1", hex_of_mf_sha1, "level=30", "trojan-name=Trojan.X");
//   ... point the library at cloud.QueryUrl() / TokenUrl() / DirectUploadUrl() ...
//   cloud.InjectFault(R"({"endpoint":"query","status_nibble":3})");
//   std::vector<nlohmann::json> log = cloud.ReadLog();
//
// On Windows the test runs under Wine and the service natively: scripts/wine-run.sh starts
// scripts/cloud-host.py beside the test program (when NIMBIX_NATIVE_CLOUD names the service),
// and the fixture asks it, at the URL in NIMBIX_CLOUD_LAUNCHER, to start, stop and run the
// service; the fixture's folder is a Windows one that the host reaches through Wine's drive
// mapping, so the log and the uploads are read as files here as on Linux.
//
// Fault objects are those of the control endpoint (README, "Fault injection"):
// endpoint, count, http_status, delay_ms, empty_body, garbage_bytes, status_nibble, bad_crc,
// error_code, chunk_index, no_body, missing_field, forget_keys. Every log line is one JSON object
// per exchange (README, "Request log").
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nimbix::test {

struct CloudFixtureOptions {
  // Extra command-line settings, for example {"--chunk-size", "4096", "--key-lifetime", "1"}.
  std::vector<std::string> extra_args;
  // Key file; empty takes the development key file of this build.
  std::string key_file;
  // Pass no --key-file at all, so that the service falls back to its built-in default (the
  // development key file), as it does when a user starts it by hand.
  bool no_key_file_setting = false;
  // Offer the control endpoint (fault injection); on by default.
  bool enable_control = true;
};

class CloudFixture {
 public:
  CloudFixture();
  ~CloudFixture();
  CloudFixture(const CloudFixture&) = delete;
  CloudFixture& operator=(const CloudFixture&) = delete;

  // Starts the service and waits (up to 10 s) for its "listening on" line. False with error()
  // set when it does not come up; Start after Stop starts it again with the same folder. The
  // service is stopped when the thread that started it ends (so a crashed test leaves none
  // behind): start it from the thread that runs the test.
  [[nodiscard]] bool Start(const CloudFixtureOptions& options = {});
  // SIGTERM, then waits for the exit; returns the exit status (0 for a clean shutdown), -1
  // when it was not running or did not stop within 10 s (it is then killed).
  [[nodiscard]] int Stop();
  // Ends the service at once (SIGKILL), as a crash would; Stop then only reaps it.
  [[nodiscard]] bool Kill();
  bool running() const { return pid_ > 0; }
#ifndef _WIN32
  pid_t pid() const {
    return pid_;
  }
#endif
  const std::string& error() const {
    return error_;
  }

  int port() const {
    return port_;
  }
  // "http://127.0.0.1:PORT".
  std::string BaseUrl() const;
  std::string QueryUrl() const;         // cloud query endpoint
  std::string TokenUrl() const;         // upload-token endpoint
  std::string DirectUploadUrl() const;  // direct-upload endpoint
  std::string ChunkUploadUrl() const;   // where token answers send chunks

  // The fixture's folder and the service's files in it.
  const std::string& folder() const {
    return dir_.path();
  }
  std::string DatabasePath() const;
  std::string UploadsPath() const;
  std::string LogPath() const;

  // Runs `nimbix-cloud verdicts add --db ... --kind KIND --digest HEX --NAME VALUE...` (each
  // setting as "name=value", for example "level=30"); works while the service runs. True when
  // the command succeeded.
  [[nodiscard]] bool AddVerdict(const std::string& kind, const std::string& digest_hex,
                                const std::vector<std::string>& settings = {});

  // Control endpoint. InjectFault takes one fault object or an array of them (JSON text).
  [[nodiscard]] bool InjectFault(const std::string& fault_json);
  [[nodiscard]] bool ClearFaults();
  // Forgets every assigned key, as a restart would; returns how many there were, -1 on failure.
  [[nodiscard]] int ForgetKeys();
  // GET /control/status: {"keys": N, "pending_faults": N}; null on failure.
  nlohmann::json Status();

  // Every line of the request log so far, parsed.
  std::vector<nlohmann::json> ReadLog() const;
  // Waits (up to timeout_ms) until the log has at least n lines and returns them.
  std::vector<nlohmann::json> WaitForLog(size_t n, int timeout_ms = 5000) const;

  // Path of the nimbix-cloud binary of this build, and its development key file.
  static std::string BinaryPath();
  static std::string DevKeyFile();

  // How RunBinary runs the binary beyond its arguments.
  struct RunOptions {
    std::string binary;      // empty: BinaryPath()
    std::string cwd;         // empty: the test's own folder
    std::string stdin_text;  // what the command reads on standard input
    int timeout_ms = 30000;  // then it is killed and RunBinary returns -1
  };
  // Runs the binary with the arguments and returns its exit status (-1 when it was killed or
  // timed out); its stdout and stderr go to *out when given.
  [[nodiscard]] static int RunBinary(const std::vector<std::string>& args,
                                     std::string* out = nullptr);
  [[nodiscard]] static int RunBinary(const std::vector<std::string>& args, std::string* out,
                                     const RunOptions& run);

 private:
  [[nodiscard]] bool Control(const char* method, const std::string& path, const std::string& body,
                             nlohmann::json* reply);

  TempDir dir_;
  // The child's process id; on Windows, the launcher's number for the service.
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::string error_;
};

}  // namespace nimbix::test
