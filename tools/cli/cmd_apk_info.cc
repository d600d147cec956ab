// nimbix apk-info FILE...: the manifest SHA-1 and the signing-certificate fingerprint of each
// APK, from its path or (--memory) from its bytes in memory.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "commands.h"

namespace nimbix::cli {
namespace {

struct ApkInfo {
  std::string file;
  bool ok = false;
  std::string error;
  std::string mf_sha1;                   // 40 hex digits
  std::vector<std::string> fingerprint;  // one MD5 (32 hex digits) per signature block
};

struct Options {
  std::vector<std::string> files;
  std::string format = "table";
  bool json = false;
  bool memory = false;
};

ApkInfo Inspect(const std::string& file, bool memory) {
  ApkInfo info;
  info.file = file;
  if (!CheckApkFile(file, &info.error)) return info;
  uint8_t sha1[20];
  uint8_t* block = nullptr;
  int32_t length = 0;
  int32_t rc = 0;
  // A name that is not UTF-8 cannot reach the path entry point; the bytes can.
  if (memory || !IsUtf8(file)) {
    std::string bytes;
    if (!ReadWholeFile(file, &bytes, &info.error)) return info;
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
      info.error = "too large for --memory (2 GiB at most)";
      return info;
    }
    rc = CloudQueryCalcBufferMfSha1AndFingerprint(bytes.data(), static_cast<int32_t>(bytes.size()),
                                                  sha1, sizeof(sha1), &block, &length);
  } else {
    Text16 path;
    Utf8ToUtf16(file, &path);
    rc = CloudQueryCalcFileMfSha1AndFingerprintW(path.c_str(), sha1, sizeof(sha1), &block, &length);
  }
  if (rc != 1) {
    info.error =
        "damaged APK: META-INF/MANIFEST.MF or AndroidManifest.xml cannot be read, or the "
        "archive is corrupt";
    return info;
  }
  std::unique_ptr<uint8_t, int32_t (*)(void*)> owned(block, ApkFreeData);
  info.ok = true;
  info.mf_sha1 = Hex(sha1, sizeof(sha1));
  for (int32_t at = 0; at + 16 <= length; at += 16) info.fingerprint.push_back(Hex(block + at, 16));
  return info;
}

void PrintText(const ApkInfo& info) {
  std::cout << TerminalText(info.file) << "\n";
  std::cout << "  mf-sha1:     " << info.mf_sha1 << "\n";
  if (info.fingerprint.empty()) {
    std::cout << "  fingerprint: (none: no signature block with a signer certificate)\n";
  }
  for (size_t i = 0; i < info.fingerprint.size(); ++i) {
    std::cout << (i == 0 ? "  fingerprint: " : "               ") << info.fingerprint[i] << "\n";
  }
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

int Run(const Options& options) {
  const std::string format = options.json ? "json" : options.format;
  const std::vector<std::string> files = ExpandFileArgs(options.files);
  if (files.empty()) {
    std::cerr << "nimbix apk-info: no files to inspect\n";
    return kExitFailure;
  }
  nlohmann::json all = nlohmann::json::array();
  if (format == "csv") std::cout << "file,ok,mf_sha1,fingerprint,error\n";
  int status = kExitOk;
  for (const std::string& file : files) {
    ApkInfo info = Inspect(file, options.memory);
    if (!info.ok) {
      status = kExitFailure;
      ReportFailure("apk-info", file, info.error);
    }
    if (format == "json") {
      nlohmann::json entry = {{"file", info.file}, {"ok", info.ok}};
      if (info.ok) {
        entry["mf_sha1"] = info.mf_sha1;
        entry["fingerprint"] = info.fingerprint;
      } else {
        entry["error"] = info.error;
      }
      all.push_back(entry);
    } else if (format == "csv") {
      std::cout << CsvField(info.file) << "," << (info.ok ? "true" : "false") << "," << info.mf_sha1
                << "," << Joined(info.fingerprint) << "," << CsvField(info.error) << "\n";
    } else if (info.ok) {
      PrintText(info);
    }
  }
  // Names that are not UTF-8 are replaced rather than failing the whole listing.
  if (format == "json")
    std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return status;
}

}  // namespace

void AddApkInfoCommand(CLI::App* app, int* status) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand(
      "apk-info",
      "Print each APK's manifest SHA-1 (40 hex digits) and signing-certificate fingerprint "
      "(one MD5 per signature block, sorted). Exit status 0 when every file was read, 1 when "
      "any file fails, 2 for a usage error.");
  cmd->add_option("FILE", options->files,
                  "APK files; - reads paths from standard input, one a line")
      ->required();
  AddFormatOption(cmd, &options->format);
  cmd->add_flag("--json", options->json, "Same as --format json");
  cmd->add_flag("--memory", options->memory,
                "Read each file into memory and use the buffer entry point (always done for "
                "names that are not UTF-8)");
  cmd->callback([options, status]() { *status = Run(*options); });
}

}  // namespace nimbix::cli
