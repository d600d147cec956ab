// The Windows side of CloudFixture: the test runs under Wine, which cannot start or wait for
// the native service, so scripts/cloud-host.py does that and this file asks it over loopback
// HTTP. The control endpoint is reached directly, as the library reaches the service.
#include <curl/curl.h>

#include <cstdlib>

#include "support/cloud_fixture.h"

namespace nimbix::test {

namespace {

// libcurl may deliver one answer in several pieces, so each is appended. Returning fewer bytes
// than were offered would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTP exchange; the answer's status, or 0 when there was none. timeout_ms bounds the
// whole exchange.
long Http(const char* method, const std::string& url, const std::string& body, std::string* reply,
          long timeout_ms) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  // curl keeps only the pointer to this list, so it is freed after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // POSTFIELDS is not copied either, so body has to outlive the transfer; the explicit size keeps
  // zero bytes in it. CUSTOMREQUEST changes only the verb, so a DELETE carries the body too.
  if (std::string(method) != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  // A failed transfer leaves status at 0, which no HTTP answer uses.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// Asks the launcher; null (with *error set) when it cannot be reached or refuses.
nlohmann::json AskLauncher(const std::string& path, const nlohmann::json& request, long timeout_ms,
                           std::string* error) {
  const char* base = std::getenv("NIMBIX_CLOUD_LAUNCHER");
  if (base == nullptr || *base == '\0') {
    *error =
        "NIMBIX_CLOUD_LAUNCHER is not set: run the test through scripts/wine-run.sh with "
        "NIMBIX_NATIVE_CLOUD naming a native nimbix-cloud";
    // nullptr converts to a JSON null, which callers detect with is_null().
    return nullptr;
  }
  std::string text;
  const long status = Http("POST", std::string(base) + path, request.dump(), &text, timeout_ms);
  // Parsing without exceptions turns bad text into a discarded value. When nothing answers, status
  // is 0 and text is empty, and the message reads "answered 0 to /start: ".
  nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (status != 200 || reply.is_discarded()) {
    *error = "the cloud launcher at " + std::string(base) + " answered " + std::to_string(status) +
             " to " + path + ": " + text;
    return nullptr;
  }
  return reply;
}

}  // namespace

// Asks the launcher to start the service. The arguments begin with the first option, not a program
// path, because the launcher already has the binary.
bool CloudFixture::Start(const CloudFixtureOptions& options) {
  if (running()) return true;
  error_.clear();
  std::vector<std::string> args = {"--listen",     "127.0.0.1", "--port",      "0",     "--db",
                                   DatabasePath(), "--uploads", UploadsPath(), "--log", LogPath()};
  if (!options.no_key_file_setting) {
    args.push_back("--key-file");
    args.push_back(options.key_file.empty() ? DevKeyFile() : options.key_file);
  }
  if (options.enable_control) args.push_back("--enable-control");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  nlohmann::json reply = AskLauncher("/start", {{"args", args}}, 20000, &error_);
  if (reply.is_null()) return false;
  // A launcher that was reached can still report a failed start inside a 200 answer; its text then
  // becomes error_.
  if (reply.contains("error")) {
    error_ = reply["error"].get<std::string>();
    return false;
  }
  // pid_ holds the id the launcher gave, which Kill() and Stop() send back to name the service.
  pid_ = reply.value("id", -1);
  port_ = reply.value("port", 0);
  return running();
}

// Clears pid_ and port_ whatever the launcher answers, unlike the POSIX version, which leaves them
// for Stop(). True means that the launcher replied.
bool CloudFixture::Kill() {
  if (!running()) return false;
  std::string error;
  nlohmann::json reply = AskLauncher("/stop", {{"id", pid_}, {"kill", true}}, 20000, &error);
  pid_ = -1;
  port_ = 0;
  return !reply.is_null();
}

// Returns the "status" of the reply, or -1 when nothing was running, the launcher failed, or the
// reply has no such field. The error text stays local, so error_ is not overwritten.
int CloudFixture::Stop() {
  if (!running()) return -1;
  std::string error;
  nlohmann::json reply = AskLauncher("/stop", {{"id", pid_}, {"kill", false}}, 20000, &error);
  pid_ = -1;
  port_ = 0;
  return reply.is_null() ? -1 : reply.value("status", -1);
}

int CloudFixture::RunBinary(const std::vector<std::string>& args, std::string* out,
                            const RunOptions& run) {
  // The launcher runs only the service binary it was given.
  if (!run.binary.empty() && run.binary != BinaryPath()) {
    if (out) *out = "a Windows test can run only the native nimbix-cloud";
    return -1;
  }
  std::string error;
  // The launcher applies timeout_ms to the program; the HTTP call gets ten seconds more so that
  // the launcher's own verdict can still arrive. A limit of 30000 ms makes the exchange wait up to
  // 40000 ms.
  nlohmann::json reply = AskLauncher(
      "/run",
      {{"args", args}, {"cwd", run.cwd}, {"stdin", run.stdin_text}, {"timeout_ms", run.timeout_ms}},
      run.timeout_ms + 10000L, &error);
  if (reply.is_null()) {
    // With no status to report, the reason goes where the test looks for the program's output.
    if (out) *out = error;
    return -1;
  }
  if (out) *out = reply.value("output", "");
  return reply.value("status", -1);
}

// Goes straight to the service, not through the launcher. The 5000 ms cover the whole exchange,
// while the POSIX version allows five seconds for connecting and five for each read.
bool CloudFixture::Control(const char* method, const std::string& path, const std::string& body,
                           nlohmann::json* reply) {
  if (!running()) return false;
  std::string text;
  if (Http(method, BaseUrl() + path, body, &text, 5000) != 200) return false;
  *reply = nlohmann::json::parse(text, nullptr, false);
  return !reply->is_discarded();
}

}  // namespace nimbix::test
