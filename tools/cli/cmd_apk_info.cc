// nimbix apk-info FILE...: the manifest SHA-1 and the signing-certificate fingerprint of each
// APK, from its path or (--memory) from its bytes in memory; with --details also the package's
// identity and permissions from the manifest and the signers the APK Signing Block lists.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "axml.h"
#include "cli_support.h"
#include "commands.h"
#include "signing_block.h"

namespace nimbix::cli {
namespace {

struct ApkInfo {
  std::string file;
  bool ok = false;
  std::string error;
  std::string mf_sha1;                   // 40 hex digits
  std::vector<std::string> fingerprint;  // one MD5 (32 hex digits) per signature block
  // --details: what the manifest and the signing block hold, or why they cannot be read.
  bool manifest_ok = false;
  std::string manifest_error;
  apkinsight::ManifestSummary manifest;
  bool signers_ok = false;
  std::string signers_error;
  std::vector<apkinsight::ApkSigner> signers;
};

const char kNotVerified[] =
    "Neither the fingerprint nor the --details listing verifies the APK's signatures: they show "
    "which certificates the APK names, not that its contents were signed by them.";

struct Options {
  std::vector<std::string> files;
  std::string format = "table";
  bool json = false;
  bool memory = false;
  bool details = false;
};

// The archive through positioned reads of the open file.
class FileSource : public apkinsight::ByteSource {
 public:
  bool Open(const std::string& path, std::string* error) {
    int64_t size = 0;
    if (!OpenRegularFile(path, &file_, error, &size)) return false;
    size_ = static_cast<uint64_t>(size);
    return true;
  }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const override {
    while (n > 0) {
      const int64_t got = file_.ReadAt(out, n, static_cast<int64_t>(offset));
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  os::InputFile file_;
  uint64_t size_ = 0;
};

// The manifest's summary (read once, through the library) and the signing block's signers (read
// once, from the bytes before the central directory); no entry's data is inflated.
void InspectDetails(const std::string& file, const std::string* bytes, ApkInfo* info) {
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t rc = 0;
  if (bytes != nullptr) {
    rc = ApkGetApkAndroidManifestData(nullptr, bytes->data(), static_cast<int32_t>(bytes->size()),
                                      &data, &length);
  } else {
    Text16 path;
    Utf8ToUtf16(file, &path);
    rc = ApkGetApkAndroidManifestData(path.c_str(), nullptr, 0, &data, &length);
  }
  std::unique_ptr<uint8_t, int32_t (*)(void*)> owned(data, ApkFreeData);
  apkinsight::AxmlDocument document;
  std::string error;
  if (rc != 1) {
    info->manifest_error = "no readable AndroidManifest.xml";
  } else if (!apkinsight::DecodeAxml(data, static_cast<size_t>(length), &document, &error) ||
             !apkinsight::SummarizeManifest(document, &info->manifest, &error)) {
    info->manifest_error = "AndroidManifest.xml is not valid compiled XML: " + error;
  } else {
    info->manifest_ok = true;
  }

  FileSource source;
  if (bytes != nullptr) {
    apkinsight::MemorySource memory(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    info->signers_ok = apkinsight::ReadApkSigners(memory, &info->signers, &error);
  } else {
    info->signers_ok =
        source.Open(file, &error) && apkinsight::ReadApkSigners(source, &info->signers, &error);
  }
  if (!info->signers_ok) info->signers_error = "APK Signing Block: " + error;
}

ApkInfo Inspect(const std::string& file, bool memory, bool details) {
  ApkInfo info;
  info.file = file;
  if (!CheckApkFile(file, &info.error)) return info;
  uint8_t sha1[20];
  uint8_t* block = nullptr;
  int32_t length = 0;
  int32_t rc = 0;
  // A name that is not UTF-8 cannot reach the path entry point; the bytes can.
  const bool in_memory = memory || !IsUtf8(file);
  std::string bytes;
  if (in_memory) {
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
  if (details) InspectDetails(file, in_memory ? &bytes : nullptr, &info);
  return info;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator = " ") {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

std::string Scheme(const apkinsight::ApkSigner& signer) {
  return "v" + std::to_string(signer.scheme);
}

void PrintDetails(const ApkInfo& info) {
  const auto field = [](const std::string& value) {
    return value.empty() ? std::string("-") : TerminalText(value);
  };
  if (info.manifest_ok) {
    const apkinsight::ManifestSummary& m = info.manifest;
    std::cout << "  package:     " << field(m.package) << "\n";
    std::cout << "  version:     code " << field(m.version_code) << ", name "
              << field(m.version_name) << "\n";
    std::cout << "  sdk:         min " << field(m.min_sdk) << ", target " << field(m.target_sdk)
              << "\n";
    if (m.permissions.empty()) std::cout << "  permissions: (none)\n";
    for (size_t i = 0; i < m.permissions.size(); ++i) {
      std::cout << (i == 0 ? "  permissions: " : "               ") << field(m.permissions[i])
                << "\n";
    }
  } else {
    std::cout << "  manifest:    (" << TerminalText(info.manifest_error) << ")\n";
  }
  if (!info.signers_ok) {
    std::cout << "  signers:     (" << TerminalText(info.signers_error) << ")\n";
  } else if (info.signers.empty()) {
    std::cout << "  signers:     (none: no APK Signing Block with v2 or v3 signers)\n";
  }
  int index[4] = {0, 0, 0, 0};
  for (const apkinsight::ApkSigner& signer : info.signers) {
    std::cout << "  " << Scheme(signer) << " signer " << ++index[signer.scheme & 3] << ": "
              << TerminalText(signer.subject) << "\n";
    std::cout << "    md5:       " << signer.md5 << "\n";
    std::cout << "    sha1:      " << signer.sha1 << "\n";
    std::cout << "    sha256:    " << signer.sha256 << "\n";
  }
}

void PrintText(const ApkInfo& info, bool details) {
  std::cout << TerminalText(info.file) << "\n";
  std::cout << "  mf-sha1:     " << info.mf_sha1 << "\n";
  if (info.fingerprint.empty()) {
    std::cout << "  fingerprint: (none: no signature block with a signer certificate)\n";
  }
  for (size_t i = 0; i < info.fingerprint.size(); ++i) {
    std::cout << (i == 0 ? "  fingerprint: " : "               ") << info.fingerprint[i] << "\n";
  }
  if (details) PrintDetails(info);
}

nlohmann::json DetailsJson(const ApkInfo& info) {
  nlohmann::json entry;
  const auto value = [](const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
  };
  if (info.manifest_ok) {
    const apkinsight::ManifestSummary& m = info.manifest;
    entry["manifest"] = {
        {"package", value(m.package)},           {"version_code", value(m.version_code)},
        {"version_name", value(m.version_name)}, {"min_sdk", value(m.min_sdk)},
        {"target_sdk", value(m.target_sdk)},     {"permissions", m.permissions}};
  } else {
    entry["manifest_error"] = info.manifest_error;
  }
  if (info.signers_ok) {
    entry["signers"] = nlohmann::json::array();
    for (const apkinsight::ApkSigner& signer : info.signers) {
      entry["signers"].push_back({{"scheme", Scheme(signer)},
                                  {"subject", signer.subject},
                                  {"md5", signer.md5},
                                  {"sha1", signer.sha1},
                                  {"sha256", signer.sha256}});
    }
  } else {
    entry["signers_error"] = info.signers_error;
  }
  return entry;
}

// The --details CSV columns: each signer column lists the signers in the same order.
std::string DetailsCsv(const ApkInfo& info) {
  const apkinsight::ManifestSummary& m = info.manifest;
  std::vector<std::string> scheme, md5, sha1, sha256, subject;
  for (const apkinsight::ApkSigner& signer : info.signers) {
    scheme.push_back(Scheme(signer));
    md5.push_back(signer.md5);
    sha1.push_back(signer.sha1);
    sha256.push_back(signer.sha256);
    subject.push_back(signer.subject);
  }
  std::string error = info.manifest_error;
  if (!info.signers_error.empty()) error += (error.empty() ? "" : "; ") + info.signers_error;
  return "," + CsvField(m.package) + "," + CsvField(m.version_code) + "," +
         CsvField(m.version_name) + "," + CsvField(m.min_sdk) + "," + CsvField(m.target_sdk) + "," +
         CsvField(Joined(m.permissions)) + "," + Joined(scheme) + "," + Joined(md5) + "," +
         Joined(sha1) + "," + Joined(sha256) + "," + CsvField(Joined(subject, "; ")) + "," +
         CsvField(error);
}

int Run(const Options& options) {
  const std::string format = options.json ? "json" : options.format;
  const std::vector<std::string> files = ExpandFileArgs(options.files);
  if (files.empty()) {
    std::cerr << "nimbix apk-info: no files to inspect\n";
    return kExitFailure;
  }
  nlohmann::json all = nlohmann::json::array();
  if (format == "csv") {
    std::cout << "file,ok,mf_sha1,fingerprint,error"
              << (options.details ? ",package,version_code,version_name,min_sdk,target_sdk,"
                                    "permissions,signer_schemes,signer_md5,signer_sha1,"
                                    "signer_sha256,signer_subjects,details_error"
                                  : "")
              << "\n";
  }
  int status = kExitOk;
  for (const std::string& file : files) {
    ApkInfo info = Inspect(file, options.memory, options.details);
    if (!info.ok) {
      status = kExitFailure;
      ReportFailure("apk-info", file, info.error);
    } else if (options.details && (!info.manifest_ok || !info.signers_ok)) {
      // The library's values are listed; the details that could not be read fail the file.
      status = kExitFailure;
      if (!info.manifest_ok) ReportFailure("apk-info", file, info.manifest_error);
      if (!info.signers_ok) ReportFailure("apk-info", file, info.signers_error);
    }
    if (format == "json") {
      nlohmann::json entry = {{"file", info.file}, {"ok", info.ok}};
      if (info.ok) {
        entry["mf_sha1"] = info.mf_sha1;
        entry["fingerprint"] = info.fingerprint;
        if (options.details) entry.update(DetailsJson(info));
      } else {
        entry["error"] = info.error;
      }
      all.push_back(entry);
    } else if (format == "csv") {
      std::cout << CsvField(info.file) << "," << (info.ok ? "true" : "false") << "," << info.mf_sha1
                << "," << Joined(info.fingerprint) << "," << CsvField(info.error)
                << (options.details ? DetailsCsv(info) : "") << "\n";
    } else if (info.ok) {
      PrintText(info, options.details);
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
      std::string(
          "Print each APK's manifest SHA-1 (40 hex digits) and signing-certificate "
          "fingerprint (one MD5 per signature block, sorted); with --details also the package's "
          "identity and permissions and the v2/v3 signers' certificates. ") +
          kNotVerified +
          " Exit status 0 when every file was read, 1 when any file (or, with --details, its "
          "manifest or signing block) fails, 2 for a usage error.");
  cmd->add_option("FILE", options->files,
                  "APK files; - reads paths from standard input, one a line")
      ->required();
  AddFormatOption(cmd, &options->format);
  cmd->add_flag("--json", options->json, "Same as --format json");
  cmd->add_flag("--memory", options->memory,
                "Read each file into memory and use the buffer entry point (always done for "
                "names that are not UTF-8)");
  cmd->add_flag("--details", options->details,
                "Also list, when the manifest decodes, the package name, version code and name, "
                "min/target SDK and requested permissions, and each v2 and v3 signer of the APK "
                "Signing Block (first certificate's MD5, SHA-1, SHA-256 and subject). Information "
                "only: nothing is verified");
  cmd->callback([options, status]() { *status = Run(*options); });
}

}  // namespace nimbix::cli
