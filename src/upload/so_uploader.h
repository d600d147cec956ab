// The upload context behind a SoUpload handle: the host's source and options as the SoUpload
// exports set them, the codec and form poster every request of an upload goes through, and the
// hand-over of the running HTTP client to SoUploadCancel on another thread. An upload's steps
// get what they need as an UploadJob (upload/upload_job.h), never the context.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/request_header_settings.h"
#include "upload/form_poster.h"
#include "upload/source_digests.h"
#include "upload/upload_job.h"
#include "upload/upload_result.h"
#include "upload/work_folder.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace nimbix {

class IHttpClient;

// Option ids of SoUploadSetOption that are not header options.
enum UploadOption : int32_t {
  kOptionTokenServer = 801,
  kOptionUploadTimeout = 802,
  kOptionTokenTimeout = 803,
  kOptionUploadMode = 804,
  kOptionPackageFolder = 805,
  kOptionMachineId = 806,
  kOptionApkNumber = 809,
  kOptionApkText1 = 810,
  kOptionApkText4 = 813,
  kOptionDirectUrl = 814,
};

// Longest memory alias kept, in bytes (the rest of its 512-byte array stays zero).
constexpr size_t kMaxAliasBytes = 499;

class CSoUploader {
 public:
  using HttpClientFactory = std::function<std::unique_ptr<IHttpClient>()>;

  // Copies base-URL slots 1 and 2 as token-server and direct-upload URLs; posts on slot 1 of
  // the process key store.
  CSoUploader();
  // The same on another key store (tests).
  explicit CSoUploader(KeyStore& key_store);
  ~CSoUploader();
  CSoUploader(const CSoUploader&) = delete;
  CSoUploader& operator=(const CSoUploader&) = delete;

  // Setters of the host's source; texts are narrow, in the thread's ANSI code page.
  void SetPath(std::string path) { source_path_ = std::move(path); }
  void SetMemorySource(int32_t use, const uint8_t* data, int32_t length);
  // Keeps at most the first 499 bytes of alias.
  void SetMemAlias(const std::string& alias);
  void SetTokenServer(std::string url) { token_server_ = std::move(url); }
  void SetTokenUploadUrl(int32_t enable, std::string url);
  // Applies one SoUploadSetOption; unknown ids change nothing.
  void SetOption(int32_t id, const std::string& value);

  // Marks the upload cancelled (for good) and asks the running HTTP client, if any, to abort
  // its transfer. Safe from any thread.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs one whole upload on the calling thread and returns its overall result; outputs gets
  // the four other outputs (only the result is produced in mode 4).
  [[nodiscard]] int32_t DoUpload(UploadOutputs* outputs);

  // Last service error of a token answer, -1 before any.
  int32_t last_service_error() const { return last_service_error_; }

  // The host's settings as they stand.
  const RequestHeaderSettings& header_settings() const { return header_settings_; }
  const std::string& source_path() const { return source_path_; }
  int32_t upload_mode() const { return upload_mode_; }
  const std::string& token_server() const { return token_server_; }
  int32_t token_timeout_ms() const { return token_timeout_ms_; }
  int32_t upload_timeout_ms() const { return upload_timeout_ms_; }
  const std::string& package_folder() const { return package_folder_; }
  const std::string& direct_url() const { return direct_url_; }
  int32_t apk_number() const { return apk_number_; }
  // APK extra texts 1 to 4 (options 810 to 813), index 0 to 3.
  const std::string& apk_text(int index) const { return apk_texts_[index]; }
  bool uses_memory() const { return memory_use_ != 0; }
  const uint8_t* memory_data() const { return memory_data_; }
  // The memory block's length; a negative length set by the host reads as an empty block.
  uint32_t memory_length() const {
    return memory_length_ > 0 ? static_cast<uint32_t>(memory_length_) : 0;
  }
  std::string memory_alias() const { return std::string(memory_alias_); }
  bool upload_url_override() const { return upload_url_enable_ != 0; }
  const std::string& upload_url() const { return upload_url_; }

  // The job the steps of an upload run with: the settings as they stand now, and this
  // context's codec, form poster, digests and package folder. DoUpload makes one; tests make
  // their own to drive a single step.
  UploadJob Job();
  // Removes this upload's private package folder with anything left in it; DoUpload does so
  // on every way out.
  void ReleasePackageFolder() { work_folder_.Release(); }

  // Replaces the HTTP client made for each DoUpload (tests post into a fake service).
  void set_http_client_factory(HttpClientFactory factory) { client_factory_ = std::move(factory); }
  // Replaces the digest routines (tests count how often the source is read).
  void set_digest_functions(const DigestFunctions& functions) { digests_.set_functions(functions); }
  // Replaces the bound of the package archives held in memory (tests reach the file path).
  void set_held_package_limit(uint32_t bytes) { held_package_limit_ = bytes; }

 private:
  void AttachClient(IHttpClient* client);

  V11 codec_;
  std::atomic<bool> cancelled_{false};
  KeyStore& key_store_;
  RequestHeaderSettings header_settings_;
  std::string source_path_;
  int32_t upload_mode_ = kApkUploadMode;
  std::string token_server_;
  int32_t token_timeout_ms_ = 5000;
  int32_t upload_timeout_ms_ = 30000;
  std::string package_folder_;
  CFormPoster form_poster_;
  IHttpClient* current_client_ = nullptr;  // guarded by client_lock_
  std::mutex client_lock_;
  std::string direct_url_;
  int32_t apk_number_ = 0;
  std::string apk_texts_[4];
  int32_t memory_use_ = 0;
  const uint8_t* memory_data_ = nullptr;
  int32_t memory_length_ = 0;
  char memory_alias_[512] = {};
  int32_t upload_url_enable_ = 0;
  std::string upload_url_;
  int32_t last_service_error_ = -1;
  uint32_t held_package_limit_ = kMaxHeldPackageBytes;

  WorkFolder work_folder_;

  HttpClientFactory client_factory_;
  SourceDigests digests_;
};

}  // namespace nimbix
