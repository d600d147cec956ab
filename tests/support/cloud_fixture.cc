/*
 * Gives tests the paths, addresses and controls of one service process. Paths hang off the
 * fixture's own folder, and URLs are built from port_ at each call, so they should be fetched
 * again after a restart. Verdicts are added by running the binary on the database file, faults and
 * status go through Control, and the request log is read straight from disk.
 */
#include "support/cloud_fixture.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "settings/dev_key_file.h"

#ifndef NIMBIX_CLOUD_BINARY
#error "NIMBIX_CLOUD_BINARY must name the nimbix-cloud binary"
#endif

namespace nimbix::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CloudFixture::CloudFixture() = default;

CloudFixture::~CloudFixture() {
  // Teardown: how the service ended matters only to tests that call Stop themselves.
  (void)Stop();
}

std::string CloudFixture::BinaryPath() {
  return NIMBIX_CLOUD_BINARY;
}
std::string CloudFixture::DevKeyFile() {
  return nimbix::settings::kDevKeyFile;
}

std::string CloudFixture::DatabasePath() const {
  return dir_.File("cloud.db");
}
std::string CloudFixture::UploadsPath() const {
  return dir_.File("uploads");
}
std::string CloudFixture::LogPath() const {
  return dir_.File("requests.jsonl");
}

std::string CloudFixture::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string CloudFixture::QueryUrl() const {
  return BaseUrl() + "/MobiVirusCheck";
}
std::string CloudFixture::TokenUrl() const {
  return BaseUrl() + "/MobiPreVirusDetection.php";
}
std::string CloudFixture::DirectUploadUrl() const {
  return BaseUrl() + "/MobiVirusDetection.php";
}
std::string CloudFixture::ChunkUploadUrl() const {
  return BaseUrl() + "/MobiVirusUpload.php";
}

int CloudFixture::RunBinary(const std::vector<std::string>& args, std::string* out) {
  return RunBinary(args, out, RunOptions{});
}

bool CloudFixture::AddVerdict(const std::string& kind, const std::string& digest_hex,
                              const std::vector<std::string>& settings) {
  std::vector<std::string> args = {"verdicts", "add", "--db",     DatabasePath(),
                                   "--kind",   kind,  "--digest", digest_hex};
  for (const std::string& s : settings) {
    // Splits at the first '=', so a value may contain more: "trojan-name=A=B" becomes
    // --trojan-name and A=B. A setting without '=' fails before anything is run.
    size_t eq = s.find('=');
    if (eq == std::string::npos) return false;
    args.push_back("--" + s.substr(0, eq));
    args.push_back(s.substr(eq + 1));
  }
  return RunBinary(args) == 0;
}

bool CloudFixture::InjectFault(const std::string& fault_json) {
  nlohmann::json reply;
  return Control("POST", "/control/faults", fault_json, &reply);
}

bool CloudFixture::ClearFaults() {
  nlohmann::json reply;
  return Control("DELETE", "/control/faults", "", &reply);
}

int CloudFixture::ForgetKeys() {
  nlohmann::json reply;
  if (!Control("POST", "/control/forget-keys", "", &reply)) return -1;
  // A reply without "forgotten" also gives -1, the same as a failed request.
  return reply.value("forgotten", -1);
}

nlohmann::json CloudFixture::Status() {
  nlohmann::json reply;
  if (!Control("GET", "/control/status", "", &reply)) return nullptr;
  return reply;
}

std::vector<nlohmann::json> CloudFixture::ReadLog() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(LogPath());
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions drops a line that is not valid JSON, such as one still being
    // written; a later call reads the file afresh and can pick it up whole.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

std::vector<nlohmann::json> CloudFixture::WaitForLog(size_t n, int timeout_ms) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<nlohmann::json> lines = ReadLog();
    // The log is read before the deadline is checked, so even a timeout of 0 reads it once. On
    // timeout the shorter list is returned, and callers must check its size.
    if (lines.size() >= n || Clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nimbix::test
