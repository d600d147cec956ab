// nimbix upload [--mode 3|4] [--token-server URL] [--upload-url URL] [--package-dir DIR]
//               [--timeout MS] [--format table|json|csv] [--memory [--alias NAME]]
//               [--netlib PATH] FILE
// Runs one upload through the SoUpload exports and prints its five outputs and the service's
// error code; a failure also gets one stderr line naming its cause. On a terminal a progress
// bar shows the chunks and bytes sent, fed by the tool's front of the network library
// (libnimbixmeter.so).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_support.h"
#include "commands.h"

namespace nimbix::cli {
namespace {

// Turns the parsed command line into one upload and reports how it ended. AddUploadCommand binds
// the flags to an Options, and its callback passes a copy to Run, which checks the file, loads the
// network library, sets up an upload object step by step and makes the blocking call. While that
// call runs, finished transfers reach Progress through a raw context pointer, so the Progress has
// to be complete before the upload starts. The codes that come back are put into words by small
// lookup functions for the table, and by FailureCause for the stderr line.
struct Options {
  int mode = NIMBIX_UPLOAD_MODE_APK;
  int timeout_ms = 0;
  std::string format = "table";
  std::string token_server;
  std::string upload_url;
  std::string package_dir;
  bool memory = false;
  std::string alias;
  std::string netlib;
  std::string file;
};

// Used both by the table output and as FailureCause's fallback. Codes outside the list still get a
// text, so callers can print the pointer unchecked.
const char* ResultWords(int32_t code) {
  switch (code) {
    case NIMBIX_UPLOAD_OK:
      return "success: the service holds the whole file";
    case NIMBIX_UPLOAD_FAILED:
      return "the token exchange failed, or the service reported an error for a chunk or "
             "refused the reassembled file";
    case NIMBIX_UPLOAD_NO_SOURCE:
      return "the file is missing, empty or unreadable, or the service asked for a chunk at or "
             "beyond its end";
    case NIMBIX_UPLOAD_CANCELLED:
      return "cancelled";
    case NIMBIX_UPLOAD_POST_FAILED:
      return "the upload post failed (service unreachable, time limit or HTTP error)";
    case NIMBIX_UPLOAD_DIGEST_FAILED:
      return "a digest of the data could not be computed";
    case NIMBIX_UPLOAD_CHUNK_ZERO:
      return "the service named chunk 0";
    case NIMBIX_UPLOAD_BUILD_FAILED:
      return "the upload request could not be built";
    case NIMBIX_UPLOAD_PACKAGE_FAILED:
      return "the chunk could not be packaged";
    default:
      return "unknown result";
  }
}

const char* TokenWords(int32_t code) {
  switch (code) {
    case 0:
      return "success";
    case -1:
      return "failed, or not run";
    case -5:
      return "cancelled";
    default:
      return "unknown";
  }
}

// Shares some codes with the overall result but words -1 and the post failure for this step alone;
// the four codes passed on to ResultWords mean the same in both places.
const char* UploadWords(int32_t code) {
  switch (code) {
    case 0:
      return "success";
    case -1:
      return "the service reported an error or its answer did not decode, or not run";
    case NIMBIX_UPLOAD_POST_FAILED:
      return "the post failed";
    case NIMBIX_UPLOAD_BUILD_FAILED:
      return "the request could not be built";
    case NIMBIX_UPLOAD_NO_SOURCE:
    case NIMBIX_UPLOAD_DIGEST_FAILED:
    case NIMBIX_UPLOAD_CHUNK_ZERO:
    case NIMBIX_UPLOAD_PACKAGE_FAILED:
      // A later chunk that could not be sent after earlier ones arrived.
      return ResultWords(code);
    default:
      return "unknown";
  }
}

// Serves the upload answer code and the token answer's error code alike. Run replaces the text for
// -1 when it prints the latter, because there it means that no token answer was decoded.
std::string ServiceWords(int32_t code) {
  if (code == 0) return "no error";
  if (code == -1) return "no answer decoded, or not run";
  return "the service refused with error code " + std::to_string(code);
}

// Progress of one upload, drawn on stderr after every finished transfer.
struct Progress {
  // Transfers to this URL are token exchanges and are left out of the counts. Run fills it in
  // before the upload starts.
  std::string token_url;
  int64_t total = 0;
  int chunks = 0;
  // Sum of the byte counts the network library reports, not of file bytes, so it can end up
  // different from total.
  int64_t sent = 0;
  bool drawn = false;

  // Has the meter's observer signature, with the Progress as context, and runs on the thread of
  // the transfer. A transfer counts when its result is 0; the HTTP status is not passed here, so
  // it plays no part. The url is never null, since the meter passes an empty string instead.
  static void Observe(void* context, const char* url, int64_t bytes_sent, int result) {
    auto* p = static_cast<Progress*>(context);
    if (result != 0 || p->token_url == url) return;
    ++p->chunks;
    p->sent += bytes_sent;
    p->Draw();
  }

  void Draw() {
    constexpr int kWidth = 30;
    // A total of 0 gives a full bar instead of a division by zero. For example, 250 of 1000 bytes
    // gives 0.25, and 0.25 * 30 = 7.5 is cut to 7 '#' followed by 23 dots.
    double fraction = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1.0;
    // Without this cap, filled could exceed kWidth, and the negative difference below would become
    // a huge size_t.
    if (fraction > 1.0) fraction = 1.0;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    // The carriage return makes each drawing overwrite the one before. No padding is needed,
    // because the counters only grow and the text never gets shorter.
    std::fprintf(stderr, "\r[%s] %d chunk%s, %lld bytes sent (file %lld bytes)", bar.c_str(),
                 chunks, chunks == 1 ? "" : "s", static_cast<long long>(sent),
                 static_cast<long long>(total));
    std::fflush(stderr);
    drawn = true;
  }

  // Ends the bar's line so that later output starts on a fresh one; prints nothing when no chunk
  // was ever drawn.
  void Finish() {
    if (drawn) std::fputc('\n', stderr);
  }
};

// False when the text does not convert to UTF-16 or the setter returns anything but 1, so callers
// can chain it into a single ok flag.
bool SetText(int32_t (*setter)(NimbixUploadHandle, const NimbixChar16*), NimbixUploadHandle h,
             const std::string& text) {
  Text16 wide;
  return Utf8ToUtf16(text, &wide) && setter(h, wide.c_str()) == 1;
}

// Option values travel as text, numbers included: mode 4 is sent as "4".
bool SetOption(NimbixUploadHandle h, int32_t id, const std::string& text) {
  Text16 wide;
  return Utf8ToUtf16(text, &wide) && SoUploadSetOption(h, id, wide.c_str()) == 1;
}

// A private folder for package files, removed with everything in it.
class PrivateFolder {
 public:
  bool Create(std::string* error) {
    if (!os::MakeTemporaryFolder("nimbix-upload-", &path_, error)) {
      *error = "cannot make a temporary package folder: " + *error;
      return false;
    }
    return true;
  }
  // An empty path_ means Create was not called, as with --package-dir, and then nothing is
  // removed. The user's own folder is never stored here, so it stays.
  ~PrivateFolder() {
    if (!path_.empty()) os::RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The one stderr line of a failed upload: which step failed and, where it can be told, why.
// token and service are the last cycle's token result and upload answer code; error_code the
// last decoded token answer's.
std::string FailureCause(const Options& o, const std::string& token_url, int32_t result,
                         int32_t token, int32_t service, int32_t error_code, int64_t elapsed_ms) {
  const int limit = o.timeout_ms > 0 ? o.timeout_ms : 0;
  const bool direct = o.mode == NIMBIX_UPLOAD_MODE_DIRECT;
  // The 50 ms slack catches a limit that fires slightly early by this clock: with a limit of 5000,
  // 4960 ms counts as timed out and 4940 ms does not. Without --timeout the limit is 0 and no
  // timeout is claimed.
  const bool timed_out = limit > 0 && elapsed_ms + 50 >= limit;
  const std::string url = TerminalText(direct ? o.upload_url : token_url);
  const std::string at = url.empty() ? std::string() : " at " + url;
  const std::string cause = LastTransferFailure();
  const std::string why = cause.empty() ? "" : " (" + cause + ")";
  switch (result) {
    case NIMBIX_UPLOAD_FAILED:
      // A direct upload reports no answer code: its answer refused the file or did not decode.
      if (direct) {
        return "the service" + at + " refused the upload or sent an answer that cannot be read";
      }
      // The token result is examined before the upload answer because the exchange comes first;
      // the answer code explains the failure only once the token step succeeded.
      if (token != 0) {
        // A failing token answer that decoded carried its error code.
        if (error_code != 0 && error_code != -1) {
          return "the service refused with error code " + std::to_string(error_code);
        }
        if (timed_out) {
          return "the token exchange timed out after " + std::to_string(limit) + " ms" + why;
        }
        // With no transfer failure on record the exchange itself went through, so the reply is
        // what is blamed.
        return "the token exchange with the service" + at + " failed" +
               (cause.empty() ? " (a reply that cannot be read)" : why);
      }
      if (service != 0 && service != -1) {
        return "the service refused with error code " + std::to_string(service);
      }
      if (service == -1) return "the answer to the upload post cannot be read";
      // Reached when both the token result and the answer code are 0, so neither explains the
      // failure and the general text is used.
      return ResultWords(result) + why;
    case NIMBIX_UPLOAD_POST_FAILED:
      if (timed_out) {
        return "the upload post timed out after " + std::to_string(limit) + " ms" + why;
      }
      return "the upload post failed" +
             (cause.empty() ? " (service unreachable, time limit or HTTP error)" : why);
    default:
      return ResultWords(result);
  }
}

// Takes its options by value because ResolveSingleFile may replace o.file, for instance when "-"
// stands for a name read from standard input. Every early return goes through the destructors of
// the locals, so their order of declaration matters.
int Run(Options o) {
  if (!ResolveSingleFile("upload", &o.file)) return kExitUsage;
  std::string error;
  int64_t size = 0;
  // Opening the file here rejects a bad one before any library is loaded, and yields the size the
  // progress bar needs. The handle's scope ends with this if statement.
  if (os::InputFile file; !OpenRegularFile(o.file, &file, &error, &size)) {
    ReportFailure("upload", o.file, error);
    return kExitFailure;
  }
  // The upload exports take UTF-16 paths; a name that is not UTF-8 can still go as its bytes.
  const bool memory = o.memory || !IsUtf8(o.file);
  if (memory && !IsUtf8(o.file) && o.mode == NIMBIX_UPLOAD_MODE_DIRECT) {
    ReportFailure("upload", o.file,
                  "the name is not valid UTF-8, and a direct upload (mode 4) sends the file by "
                  "its path; rename it");
    return kExitFailure;
  }
  // Stays null when stderr is not a terminal, and then no observer is installed. It is declared
  // before the upload object, and so destroyed after it, because the observer holds a raw pointer
  // to it.
  std::unique_ptr<Progress> progress;
  if (os::StderrIsTerminal()) {
    progress = std::make_unique<Progress>();
    progress->total = size;
  }
  if (!LoadNetwork(o.netlib, progress != nullptr ? &Progress::Observe : nullptr, progress.get(),
                   &error)) {
    ReportFailure("upload", o.file, error);
    return kExitFailure;
  }
  std::string bytes;
  if (memory && !ReadWholeFile(o.file, &bytes, &error)) {
    ReportFailure("upload", o.file, error);
    return kExitFailure;
  }
  // The length is passed on as int32_t, so 2147483647 bytes is the largest block that fits. For an
  // upload by path, bytes is empty and this check passes.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    ReportFailure("upload", o.file, "too large for --memory (2 GiB at most)");
    return kExitFailure;
  }
  // Declared before the upload object, so the folder is removed only after SoUploadDestroy has
  // run.
  PrivateFolder private_folder;
  if (o.package_dir.empty() && !private_folder.Create(&error)) {
    ReportFailure("upload", o.file, error);
    return kExitFailure;
  }
  const std::string package_dir = o.package_dir.empty() ? private_folder.path() : o.package_dir;

  std::unique_ptr<NimbixUploadObject, int32_t (*)(NimbixUploadHandle)> upload(SoUploadCreate(),
                                                                              SoUploadDestroy);
  NimbixUploadHandle h = upload.get();
  // From here on ok carries the first failure: each later step is skipped once it is false, and
  // the single check below reports it. A null handle never reaches a setter.
  bool ok = h != nullptr && SetOption(h, NIMBIX_UPLOAD_OPTION_MODE, std::to_string(o.mode));
  // A memory upload names the file only in mode 4, which digests the file at the path.
  if (ok && (!memory || o.mode == NIMBIX_UPLOAD_MODE_DIRECT)) {
    ok = SetText(SoUploadSetPath, h, o.file);
  }
  if (ok && memory) {
    ok = SoUploadSetUsingMemoryBuffer(h, 1, bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
    // An explicit alias wins. Without one, a UTF-8 name leaves the alias empty and unset, while a
    // name that is not UTF-8 gets its TerminalText form, since the raw bytes would fail the
    // conversion in SetText.
    const std::string alias = !o.alias.empty() || IsUtf8(o.file) ? o.alias : TerminalText(o.file);
    if (ok && !alias.empty()) ok = SetText(SoUploadSetUsingMemFileAlias, h, alias);
  }
  if (ok && !o.token_server.empty()) ok = SetText(SoUploadSetTokenServer, h, o.token_server);
  if (ok && !o.upload_url.empty()) {
    Text16 wide;
    ok = o.mode == NIMBIX_UPLOAD_MODE_DIRECT
             ? SetOption(h, NIMBIX_UPLOAD_OPTION_DIRECT_URL, o.upload_url)
             : Utf8ToUtf16(o.upload_url, &wide) &&
                   SoUploadSetTokenUploadApkUrl(h, 1, wide.c_str()) == 1;
  }
  if (ok) ok = SetOption(h, NIMBIX_UPLOAD_OPTION_PACKAGE_DIR, package_dir);
  // One value limits both exchanges. When it is 0, neither option is set and the library keeps its
  // own limits.
  if (ok && o.timeout_ms > 0) {
    ok = SetOption(h, NIMBIX_UPLOAD_OPTION_TOKEN_TIMEOUT, std::to_string(o.timeout_ms)) &&
         SetOption(h, NIMBIX_UPLOAD_OPTION_UPLOAD_TIMEOUT, std::to_string(o.timeout_ms));
  }
  if (!ok) {
    ReportFailure("upload", o.file, "the upload could not be set up");
    return kExitFailure;
  }
  std::string token_url = o.token_server;
  // Without --token-server the library is asked for its current URL, which is needed to tell token
  // exchanges from chunks and to name the service in a failure message.
  if (token_url.empty()) {
    NimbixChar16 slot[2048] = {};
    if (GetOrSetCurrentBaseUrl(slot, 2048, NIMBIX_BASE_URL_TOKEN, 0) == 1) {
      for (const NimbixChar16* c = slot; *c != 0; ++c) token_url += static_cast<char>(*c);
    }
  }
  if (progress != nullptr) progress->token_url = token_url;

  int32_t result = 0, token = 0, wanted = 0, upload_result = 0, service = 0, error_code = 0;
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  {
    InterruptWatch watch([h] { SoUploadCancel(h); });
    SoUploadDoUpload(h, &result, &token, &wanted, &upload_result, &service);
    interrupted = watch.interrupted();
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  SoUploadGetErrorCode(h, &error_code);
  if (progress != nullptr) progress->Finish();

  const bool direct = o.mode == NIMBIX_UPLOAD_MODE_DIRECT;
  if (o.format == "json") {
    // A direct upload has no token exchange, so its four related values are left out here rather
    // than shown as codes that mean nothing.
    nlohmann::json out = {{"file", o.file}, {"result", result}, {"service_error", error_code}};
    if (!direct) {
      out["token_result"] = token;
      out["upload_wanted"] = wanted != 0;
      out["upload_result"] = upload_result;
      out["service_code"] = service;
    }
    // The replace handler substitutes invalid bytes in the file name; the default handler would
    // throw on a name that is not UTF-8.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (o.format == "csv") {
    // The columns are the same in both modes, with empty fields for a direct upload: a.bin with
    // result 0 and service error 0 gives a.bin,0,,,,,0.
    std::cout << "file,result,token_result,upload_wanted,upload_result,service_code,"
                 "service_error\n"
              << CsvField(o.file) << "," << result << "," << (direct ? "" : std::to_string(token))
              << "," << (direct ? "" : std::to_string(wanted)) << ","
              << (direct ? "" : std::to_string(upload_result)) << ","
              << (direct ? "" : std::to_string(service)) << "," << error_code << "\n";
  } else {
    std::printf("result:         %d (%s)\n", result, ResultWords(result));
    if (!direct) {
      std::printf("token exchange: %d (%s)\n", token, TokenWords(token));
      std::printf("upload wanted:  %s\n", wanted ? "yes" : "no");
      std::printf("upload post:    %d (%s)\n", upload_result, UploadWords(upload_result));
      std::printf("upload answer:  %d (%s)\n", service, ServiceWords(service).c_str());
    }
    std::printf("service error:  %d (%s)\n", error_code,
                error_code == -1 ? "no token answer decoded" : ServiceWords(error_code).c_str());
  }
  // Pushes the results out before a failure line goes to stderr, so the two appear in order when
  // both streams share a destination.
  std::fflush(stdout);
  // Tested before the result, so an interrupt gets its own exit status whatever code the upload
  // returned.
  if (interrupted) {
    ReportFailure("upload", o.file, "interrupted; the upload was cancelled");
    return kExitInterrupted;
  }
  if (result != NIMBIX_UPLOAD_OK) {
    ReportFailure("upload", o.file,
                  FailureCause(o, token_url, result, token, service, error_code, elapsed_ms));
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

void AddUploadCommand(CLI::App* app, int* status) {
  // Parsing happens after this function has returned. The callback's copy of the shared pointer
  // keeps alive the fields the options are bound to; status is a plain pointer, so the caller must
  // keep its target alive until then.
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand(
      "upload",
      "Upload one file to the upload service. Exit status 0 when the service holds the whole "
      "file, 1 otherwise (with one line on standard error naming the cause), 2 for a usage "
      "error, 130 when interrupted (the upload is cancelled and its package files removed).");
  cmd->add_option("--mode", options->mode,
                  "3: an APK through the token exchange; 4: the whole file to the direct-upload "
                  "URL")
      ->check(CLI::IsMember({NIMBIX_UPLOAD_MODE_APK, NIMBIX_UPLOAD_MODE_DIRECT}))
      ->capture_default_str();
  cmd->add_option("--timeout", options->timeout_ms,
                  "Time limit of each token and upload exchange in milliseconds (default: the "
                  "library's, 5000 for the token and 30000 for the upload)")
      ->check(CLI::Range(1, 3600000));
  AddFormatOption(cmd, &options->format);
  cmd->add_option("--token-server", options->token_server, "Upload-token URL");
  cmd->add_option("--upload-url", options->upload_url,
                  "Where chunks go instead of the URL the token answers name (mode 4: the "
                  "direct-upload URL)");
  cmd->add_option("--package-dir", options->package_dir,
                  "Folder for the temporary packages of chunks of 16 KiB or more (default: a "
                  "private temporary folder, removed afterwards)");
  CLI::Option* memory = cmd->add_flag("--memory", options->memory,
                                      "Read the file into memory and upload the memory block");
  // Giving --alias without --memory is rejected while parsing, so Run can ignore the alias for
  // uploads by path.
  cmd->add_option("--alias", options->alias, "Name of the memory block towards the service")
      ->needs(memory);
  cmd->add_option("--netlib", options->netlib, NetlibHelp());
  cmd->add_option("FILE", options->file, "File to upload; - reads its name from standard input")
      ->required();
  cmd->callback([options, status] { *status = Run(*options); });
}

}  // namespace nimbix::cli
