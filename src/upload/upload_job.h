// What the steps of one upload (token exchange, chunk records, packaging, posts) work with.
// The upload context hands it over as the upload starts, so that no step sees the context: the
// host's choices as values, and the pieces of the context that outlive one step (the codec
// with the running HTTP client, the form poster, the digests, the package folder) by pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "config/request_header_settings.h"

namespace nimbix {

class CFormPoster;
class KeyStore;
class SourceDigests;
class V11;
class WorkFolder;

// Most bytes of package archive an upload holds in memory; a chunk whose archive could be
// larger is packaged into a file.
constexpr uint32_t kMaxHeldPackageBytes = uint32_t{16} << 20;

// The upload mode that posts the file straight to the direct-upload URL.
constexpr int32_t kDirectUploadMode = 4;
// The default mode: an APK, described with its APK facts.
constexpr int32_t kApkUploadMode = 3;
// The data to upload.
struct UploadSource {
  std::string path;  // narrow, thread ANSI code page; beside a memory block, the file it names
  bool uses_memory = false;
  const uint8_t* memory_data = nullptr;
  uint32_t memory_length = 0;
  std::string memory_alias;
};

struct UploadJob {
  UploadSource source;
  int32_t mode = 0;
  std::string token_server;
  std::string direct_url;
  // The host's replacement for the upload URL of every token answer.
  bool upload_url_override = false;
  std::string upload_url;
  int32_t token_timeout_ms = 0;
  int32_t upload_timeout_ms = 0;
  // APK number and extra texts 1 to 4 (options 809 to 813).
  int32_t apk_number = 0;
  std::string apk_texts[4];
  // Parent of the upload's private package folder (option 805).
  std::string package_folder;
  // Bound of the package archives held in memory (tests lower it to reach the file path).
  uint32_t held_package_limit = kMaxHeldPackageBytes;

  // The context's header record: a build fills in what it lacks (the machine identifier),
  // and later uploads keep it.
  RequestHeaderSettings* header_settings = nullptr;
  // The codec that holds the running HTTP client, the form poster on it and the key store
  // its posts use.
  V11* codec = nullptr;
  CFormPoster* form_poster = nullptr;
  KeyStore* key_store = nullptr;
  // The context's cancel flag, set for good by a cancel from any thread.
  const std::atomic<bool>* cancel_flag = nullptr;
  // The digests of the sources, reused across the cycles of the upload.
  SourceDigests* digests = nullptr;
  WorkFolder* work_folder = nullptr;
  // Receives the service error of each token answer that decoded.
  int32_t* last_service_error = nullptr;

  bool cancelled() const { return cancel_flag->load(std::memory_order_acquire); }
};

}  // namespace nimbix
