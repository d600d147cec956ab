// The APK pass from a path, through the file source and the windowed view over it: the input
// is written to a file once per run and inspected by its narrow and its UTF-16 path. The path
// pass must give what the pass over the same bytes in memory gives: the same success, value,
// fingerprint and AndroidManifest.xml.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mfsha1/android_manifest.h"
#include "mfsha1/mf_sha1.h"
#include "util/host_block.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::filesystem::path& Dir() {
  static std::filesystem::path dir;
  return dir;
}

// Runs at exit; the error_code overload reports a failed removal without throwing there.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
}

const std::string& InputPath() {
  static const std::string path = [] {
    // Dir() constructs its static here, before atexit registers RemoveDir. Exit work runs in
    // reverse order, so the folder is removed while its path object still exists. The random
    // suffix keeps parallel processes apart.
    Dir() = std::filesystem::temp_directory_path() /
            ("nimbix-fuzz-path-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(Dir());
    std::atexit(RemoveDir);
    return (Dir() / "input.apk").string();
  }();
  return path;
}

// The results of one route over an input. A value means something only where its flag is true, and
// manifest stays empty unless manifest_result is 1.
struct Outcome {
  bool with = false;
  uint8_t value[nimbix::kMfSha1Length] = {};
  std::vector<uint8_t> fingerprint;
  bool without = false;
  uint8_t value_without[nimbix::kMfSha1Length] = {};
  int manifest_result = 0;
  std::vector<uint8_t> manifest;
};

bool Same(const Outcome& a, const Outcome& b) {
  if (a.with != b.with || a.without != b.without || a.manifest_result != b.manifest_result) {
    return false;
  }
  // Bytes are compared only after success, so what a failed call leaves in its output does not
  // count as a difference. The flags are equal by now, so testing one side is enough.
  if (a.with &&
      (std::memcmp(a.value, b.value, sizeof a.value) != 0 || a.fingerprint != b.fingerprint)) {
    return false;
  }
  if (a.without && std::memcmp(a.value_without, b.value_without, sizeof a.value_without) != 0) {
    return false;
  }
  return a.manifest == b.manifest;
}

// Copies the content and hands the block back whatever the result, so the Outcome owns all it
// holds. For length 10, bytes 10 to 13 of the block must be zero.
void TakeManifest(int result, uint8_t* manifest, int32_t length, Outcome* out) {
  out->manifest_result = result;
  if (result == 1) {
    Check(manifest != nullptr && length > 0);
    for (int i = 0; i < 4; ++i) Check(manifest[length + i] == 0);
    out->manifest.assign(manifest, manifest + length);
  }
  nimbix::FreeHostBlock(manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The buffer calls take an int32_t length, so a larger input could not be compared.
  if (size == 0 || size > INT32_MAX) return 0;
  const std::string& path = InputPath();
  {
    // Mode wb truncates, so nothing of a longer earlier input remains. fclose has to come before
    // the first read, as it writes out what is still buffered, and that can fail too.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    Check(std::fwrite(data, 1, size, file) == size);
    Check(std::fclose(file) == 0);
  }
  std::u16string wide(path.begin(), path.end());  // the temporary folder's path is ASCII

  Outcome from_path;
  from_path.with =
      nimbix::CalcFileMfSha1AndFingerprintA(path.c_str(), from_path.value, &from_path.fingerprint);
  if (from_path.with) Check(from_path.fingerprint.size() % nimbix::kFingerprintPartLength == 0);
  // The call above takes the narrow path and this one the UTF-16 path, so one input goes through
  // both forms.
  from_path.without =
      nimbix::CalcFileMfSha1AndFingerprintW(wide.c_str(), from_path.value_without, nullptr);
  uint8_t* manifest = nullptr;
  int32_t manifest_length = 0;
  TakeManifest(
      nimbix::GetApkAndroidManifestData(wide.c_str(), nullptr, 0, &manifest, &manifest_length),
      manifest, manifest_length, &from_path);

  Outcome from_memory;
  const auto length = static_cast<int32_t>(size);
  from_memory.with = nimbix::CalcBufferMfSha1AndFingerprint(data, length, from_memory.value,
                                                            &from_memory.fingerprint);
  from_memory.without =
      nimbix::CalcBufferMfSha1AndFingerprint(data, length, from_memory.value_without, nullptr);
  manifest = nullptr;
  manifest_length = 0;
  TakeManifest(
      nimbix::GetApkAndroidManifestData(nullptr, data, length, &manifest, &manifest_length),
      manifest, manifest_length, &from_memory);
  Check(Same(from_path, from_memory));
  return 0;
}
