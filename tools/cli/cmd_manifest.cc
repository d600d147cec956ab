// nimbix manifest APK -o OUT: writes the APK's raw (compiled) AndroidManifest.xml; with
// --decode, the manifest as text XML.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "axml.h"
#include "cli_support.h"
#include "commands.h"

namespace nimbix::cli {
namespace {

struct Options {
  std::string apk;
  std::string out;
  bool memory = false;
  bool decode = false;
};

// Writes the text from the stream's own buffer, in pieces: a copy of it whole would double
// what a long decoded manifest costs.
template <typename Write>
bool WritePieces(std::stringbuf* text, Write write) {
  char piece[16384];
  std::streamsize n;
  while ((n = text->sgetn(piece, sizeof(piece))) > 0) {
    if (!write(piece, static_cast<size_t>(n))) return false;
  }
  return true;
}

// The compiled XML as text, to standard output or the file named.
int WriteDecoded(const Options& options, const uint8_t* data, int32_t length) {
  apkinsight::AxmlDocument document;
  std::stringstream text;  // read back in pieces below
  std::string error;
  if (!apkinsight::DecodeAxml(data, static_cast<size_t>(length), &document, &error) ||
      !apkinsight::PrintAxml(document, text, &error)) {
    ReportFailure("manifest", options.apk,
                  "AndroidManifest.xml is not valid compiled XML: " + error);
    return kExitFailure;
  }
  // The decoded tree is no longer needed while the text is written.
  document = apkinsight::AxmlDocument();
  if (options.out.empty() || options.out == "-") {
    const bool written = WritePieces(text.rdbuf(), [](const char* piece, size_t n) {
      std::cout.write(piece, static_cast<std::streamsize>(n));
      return static_cast<bool>(std::cout);
    });
    std::cout.flush();
    return written && std::cout ? kExitOk : kExitFailure;
  }
  std::FILE* out = os::OpenStdioFile(options.out, "wb");
  const bool written =
      out != nullptr && WritePieces(text.rdbuf(), [out](const char* piece, size_t n) {
        return std::fwrite(piece, 1, n, out) == n;
      });
  if (out == nullptr || std::fclose(out) != 0 || !written) {
    ReportFailure("manifest", options.out, "cannot be written");
    return kExitFailure;
  }
  return kExitOk;
}

int Run(Options options) {
  if (options.out.empty() && !options.decode) {
    std::cerr << "nimbix manifest: --output is required (unless --decode is given)\n";
    return kExitUsage;
  }
  if (!ResolveSingleFile("manifest", &options.apk)) return kExitUsage;
  std::string error;
  if (!CheckApkFile(options.apk, &error)) {
    ReportFailure("manifest", options.apk, error);
    return kExitFailure;
  }
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t rc = 0;
  std::string bytes;
  // A name that is not UTF-8 cannot reach the path entry point; the bytes can.
  if (options.memory || !IsUtf8(options.apk)) {
    if (!ReadWholeFile(options.apk, &bytes, &error)) {
      ReportFailure("manifest", options.apk, error);
      return kExitFailure;
    }
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
      ReportFailure("manifest", options.apk, "too large for --memory (2 GiB at most)");
      return kExitFailure;
    }
    rc = ApkGetApkAndroidManifestData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()),
                                      &data, &length);
  } else {
    Text16 path;
    Utf8ToUtf16(options.apk, &path);
    rc = ApkGetApkAndroidManifestData(path.c_str(), nullptr, 0, &data, &length);
  }
  std::unique_ptr<uint8_t, int32_t (*)(void*)> owned(data, ApkFreeData);
  if (rc != 1) {
    ReportFailure("manifest", options.apk,
                  "no readable AndroidManifest.xml at the archive's root (missing, empty or "
                  "damaged, or an earlier META-INF/MANIFEST.MF is damaged)");
    return kExitFailure;
  }
  if (options.decode) return WriteDecoded(options, data, length);
  if (options.out == "-") {
    os::BinaryStdout();
    std::cout.write(reinterpret_cast<const char*>(data), length);
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailure;
  }
  std::FILE* out = os::OpenStdioFile(options.out, "wb");
  const bool written = out != nullptr && std::fwrite(data, 1, static_cast<size_t>(length), out) ==
                                             static_cast<size_t>(length);
  if (out == nullptr || std::fclose(out) != 0 || !written) {
    ReportFailure("manifest", options.out, "cannot be written");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

void AddManifestCommand(CLI::App* app, int* status) {
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app->add_subcommand(
      "manifest",
      "Write the raw bytes of the APK's AndroidManifest.xml (compiled XML, as stored), or with "
      "--decode the manifest as text XML.");
  cmd->add_option("APK", options->apk, "APK file; - reads its name from standard input")
      ->required();
  cmd->add_option("-o,--output", options->out,
                  "Output file ('-' for standard output); required unless --decode is given, "
                  "which writes to standard output by default");
  cmd->add_flag("--decode", options->decode,
                "Decode the compiled XML and print it as indented text XML (attribute names known "
                "only by resource id are shown by their android: names where known, else by id)");
  cmd->add_flag("--memory", options->memory,
                "Read the APK into memory and use the buffer entry point (always done for names "
                "that are not UTF-8)");
  cmd->callback([options, status]() { *status = Run(*options); });
}

}  // namespace nimbix::cli
