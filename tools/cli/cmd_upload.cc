// nimbix upload [--mode 3|4] [--token-server URL] [--upload-url URL] [--package-dir DIR]
//               [--memory [--alias NAME]] [--netlib PATH] FILE
// Runs one upload through the SoUpload exports and prints its five outputs and the service's
// error code. On a terminal a progress bar shows the chunks and bytes sent, fed by the
// metering network library beside the tool (libnimbixmeter.so).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli_support.h"
#include "commands.h"

namespace nimbix::cli {
namespace {

struct Options {
  int mode = 3;
  std::string token_server;
  std::string upload_url;
  std::string package_dir;
  bool memory = false;
  std::string alias;
  std::string netlib;
  std::string file;
};

const char* ResultWords(int32_t code) {
  switch (code) {
    case 0:
      return "success: the service holds the whole file";
    case -1:
      return "the token exchange failed, or the service reported an error for a chunk or "
             "refused the reassembled file";
    case -2:
      return "the file is missing, empty or unreadable, or the service asked for a chunk at or "
             "beyond its end";
    case -5:
      return "cancelled";
    case -8:
      return "the upload post failed (service unreachable, time limit or HTTP error)";
    case -9:
      return "a digest of the data could not be computed";
    case -11:
      return "the service named chunk 0";
    case -12:
      return "the upload request could not be built";
    case -15:
      return "the chunk could not be packaged (chunks of 16 KiB or more need --package-dir)";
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

const char* UploadWords(int32_t code) {
  switch (code) {
    case 0:
      return "success";
    case -1:
      return "the service reported an error or its answer did not decode, or not run";
    case -8:
      return "the post failed";
    case -12:
      return "the request could not be built";
    case -2:
    case -9:
    case -11:
    case -15:
      // A later chunk that could not be sent after earlier ones arrived.
      return ResultWords(code);
    default:
      return "unknown";
  }
}

std::string ServiceWords(int32_t code) {
  if (code == 0) return "no error";
  if (code == -1) return "no answer decoded, or not run";
  return "the service refused with error code " + std::to_string(code);
}

// Progress of one upload, drawn on stderr after every finished transfer.
struct Progress {
  std::string token_url;
  int64_t total = 0;
  int chunks = 0;
  int64_t sent = 0;
  bool drawn = false;

  static void Observe(void* context, const char* url, int64_t bytes_sent, int result) {
    auto* p = static_cast<Progress*>(context);
    if (result != 0 || p->token_url == url) return;
    ++p->chunks;
    p->sent += bytes_sent;
    p->Draw();
  }

  void Draw() {
    constexpr int kWidth = 30;
    double fraction = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 1.0;
    if (fraction > 1.0) fraction = 1.0;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %d chunk%s, %lld bytes sent (file %lld bytes)", bar.c_str(),
                 chunks, chunks == 1 ? "" : "s", static_cast<long long>(sent),
                 static_cast<long long>(total));
    std::fflush(stderr);
    drawn = true;
  }

  void Finish() {
    if (drawn) std::fputc('\n', stderr);
  }
};

// Loads the network library: through the meter when a progress bar is wanted. False with
// *error set when it cannot be loaded.
bool LoadNetwork(const Options& o, Progress* progress, std::string* error) {
  std::string netlib = o.netlib.empty() ? NetworkLibraryFolder() + "/libnimbixnet.so" : o.netlib;
  std::string load = netlib;
  if (progress != nullptr) {
    // The meter is built beside the network library.
    size_t slash = netlib.rfind('/');
    std::string meter = (slash == std::string::npos ? std::string(".") : netlib.substr(0, slash)) +
                        "/libnimbixmeter.so";
    void* handle = dlopen(meter.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto set_target =
        handle ? reinterpret_cast<void (*)(const char*)>(dlsym(handle, "NimbixMeterSetTarget"))
               : nullptr;
    auto set_observer =
        handle ? reinterpret_cast<void (*)(void (*)(void*, const char*, int64_t, int), void*)>(
                     dlsym(handle, "NimbixMeterSetObserver"))
               : nullptr;
    if (set_target != nullptr && set_observer != nullptr) {
      set_target(netlib.c_str());
      set_observer(&Progress::Observe, progress);
      load = meter;  // the library loads the same, already initialised module
    }
  }
  std::u16string path;
  if (!Utf8ToUtf16(load, &path) ||
      InitTavrixNetBaseDll(reinterpret_cast<const NimbixChar16*>(path.c_str())) != 1) {
    *error = "cannot load the network library " + netlib;
    return false;
  }
  return true;
}

bool SetText(int32_t (*setter)(NimbixUploadHandle, const NimbixChar16*), NimbixUploadHandle h,
             const std::string& text) {
  std::u16string wide;
  return Utf8ToUtf16(text, &wide) &&
         setter(h, reinterpret_cast<const NimbixChar16*>(wide.c_str())) == 1;
}

bool SetOption(NimbixUploadHandle h, int32_t id, const std::string& text) {
  std::u16string wide;
  return Utf8ToUtf16(text, &wide) &&
         SoUploadSetOption(h, id, reinterpret_cast<const NimbixChar16*>(wide.c_str())) == 1;
}

int Run(const Options& o) {
  struct stat st {};
  if (stat(o.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ReportFailure("upload", o.file, "no such regular file");
    return 1;
  }
  std::unique_ptr<Progress> progress;
  if (isatty(STDERR_FILENO)) {
    progress = std::make_unique<Progress>();
    progress->total = static_cast<int64_t>(st.st_size);
  }
  std::string error;
  if (!LoadNetwork(o, progress.get(), &error)) {
    ReportFailure("upload", o.file, error);
    return 1;
  }
  std::string bytes;
  if (o.memory && !ReadWholeFile(o.file, &bytes, &error)) {
    ReportFailure("upload", o.file, error);
    return 1;
  }
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    ReportFailure("upload", o.file, "too large for --memory (2 GiB at most)");
    return 1;
  }

  std::unique_ptr<NimbixUploadObject, int32_t (*)(NimbixUploadHandle)> upload(SoUploadCreate(),
                                                                              SoUploadDestroy);
  NimbixUploadHandle h = upload.get();
  bool ok = h != nullptr && SetOption(h, 804, std::to_string(o.mode));
  // A memory upload names the file only in mode 4, which digests the file at the path.
  if (ok && (!o.memory || o.mode == 4)) ok = SetText(SoUploadSetPath, h, o.file);
  if (ok && o.memory) {
    ok = SoUploadSetUsingMemoryBuffer(h, 1, bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
    if (ok && !o.alias.empty()) ok = SetText(SoUploadSetUsingMemFileAlias, h, o.alias);
  }
  if (ok && !o.token_server.empty()) ok = SetText(SoUploadSetTokenServer, h, o.token_server);
  if (ok && !o.upload_url.empty()) {
    std::u16string wide;
    ok = o.mode == 4 ? SetOption(h, 814, o.upload_url)
                     : Utf8ToUtf16(o.upload_url, &wide) &&
                           SoUploadSetTokenUploadApkUrl(
                               h, 1, reinterpret_cast<const NimbixChar16*>(wide.c_str())) == 1;
  }
  if (ok && !o.package_dir.empty()) ok = SetOption(h, 805, o.package_dir);
  if (!ok) {
    ReportFailure("upload", o.file, "the upload could not be set up");
    return 1;
  }
  if (progress != nullptr) progress->token_url = o.token_server;
  if (progress != nullptr && progress->token_url.empty()) {
    char16_t slot[2048] = {};
    if (GetOrSetCurrentBaseUrl(reinterpret_cast<NimbixChar16*>(slot), 2048, 1, 0) == 1) {
      for (const char16_t* c = slot; *c != 0; ++c) progress->token_url += static_cast<char>(*c);
    }
  }

  int32_t result = 0, token = 0, wanted = 0, upload_result = 0, service = 0, error_code = 0;
  SoUploadDoUpload(h, &result, &token, &wanted, &upload_result, &service);
  SoUploadGetErrorCode(h, &error_code);
  if (progress != nullptr) progress->Finish();

  std::printf("result:         %d (%s)\n", result, ResultWords(result));
  if (o.mode != 4) {
    std::printf("token exchange: %d (%s)\n", token, TokenWords(token));
    std::printf("upload wanted:  %s\n", wanted ? "yes" : "no");
    std::printf("upload post:    %d (%s)\n", upload_result, UploadWords(upload_result));
    std::printf("upload answer:  %d (%s)\n", service, ServiceWords(service).c_str());
  }
  std::printf("service error:  %d (%s)\n", error_code,
              error_code == -1 ? "no token answer decoded" : ServiceWords(error_code).c_str());
  return result == 0 ? 0 : 1;
}

}  // namespace

void AddUploadCommand(CLI::App* app, int* status) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand("upload", "Upload one file to the upload service");
  cmd->add_option("--mode", options->mode,
                  "3: an APK through the token exchange (default); "
                  "4: the whole file to the direct-upload URL")
      ->check(CLI::IsMember({3, 4}));
  cmd->add_option("--token-server", options->token_server, "Upload-token URL");
  cmd->add_option("--upload-url", options->upload_url,
                  "Where chunks go instead of the URL the token answers name (mode 4: the "
                  "direct-upload URL)");
  cmd->add_option("--package-dir", options->package_dir,
                  "Folder for the temporary packages of chunks of 16 KiB or more");
  CLI::Option* memory = cmd->add_flag("--memory", options->memory,
                                      "Read the file into memory and upload the memory block");
  cmd->add_option("--alias", options->alias, "Name of the memory block towards the service")
      ->needs(memory);
  cmd->add_option("--netlib", options->netlib,
                  "Network library (default: libnimbixnet.so beside the tool)");
  cmd->add_option("FILE", options->file, "File to upload")->required();
  cmd->callback([options, status] { *status = Run(*options); });
}

}  // namespace nimbix::cli
