#include "upload/so_uploader.h"

#include <algorithm>
#include <cstring>

#include "config/base_urls.h"
#include "query/curl_http_client.h"
#include "upload/file_upload.h"
#include "vproto/http_client.h"

namespace nimbix {
namespace {

std::string BaseUrl(int slot) {
  std::string url;
  // Slots are valid; should the copy fail, the URL stays empty and the post fails.
  (void)GetBaseUrl(slot, &url);
  return url;
}

}  // namespace

CSoUploader::CSoUploader() : CSoUploader(ProcessKeyStore()) {}

CSoUploader::CSoUploader(KeyStore& key_store)
    : key_store_(key_store),
      token_server_(BaseUrl(kBaseUrlToken)),
      form_poster_(&codec_, &cancelled_, key_store_),
      direct_url_(BaseUrl(kBaseUrlUpload)) {
  InitHeaderSettings(&header_settings_);
}

CSoUploader::~CSoUploader() = default;

void CSoUploader::SetMemorySource(int32_t use, const uint8_t* data, int32_t length) {
  memory_use_ = use;
  memory_data_ = data;
  memory_length_ = length;
}

void CSoUploader::SetMemAlias(const std::string& alias) {
  std::memset(memory_alias_, 0, sizeof(memory_alias_));
  std::memcpy(memory_alias_, alias.data(), std::min(alias.size(), kMaxAliasBytes));
}

void CSoUploader::SetTokenUploadUrl(int32_t enable, std::string url) {
  upload_url_enable_ = enable;
  upload_url_ = std::move(url);
}

void CSoUploader::SetOption(int32_t id, const std::string& value) {
  // Header options go to the header record's own setter, except 3 and 13, which uploads
  // accept without effect.
  if (id >= 1 && id <= kMaxQueryHeaderOption && id != 3 && id != 13) {
    // Every id in this range is one the switch knows; only unknown ids fail.
    (void)SetHeaderOption(&header_settings_, id, value);
    return;
  }
  switch (id) {
    case kOptionTokenServer:
      token_server_ = value;
      break;
    case kOptionUploadTimeout:
      upload_timeout_ms_ = HeaderNumber(value);
      break;
    case kOptionTokenTimeout:
      token_timeout_ms_ = HeaderNumber(value);
      break;
    case kOptionUploadMode:
      upload_mode_ = HeaderNumber(value);
      break;
    case kOptionPackageFolder:
      package_folder_ = value;
      break;
    case kOptionMachineId:
      header_settings_.machine_id = value;
      break;
    case kOptionApkNumber:
      apk_number_ = HeaderNumber(value);
      break;
    case kOptionDirectUrl:
      direct_url_ = value;
      break;
    default:
      if (id >= kOptionApkText1 && id <= kOptionApkText4) apk_texts_[id - kOptionApkText1] = value;
      // 3, 13, 807, 808 and every unknown id are accepted without effect.
      break;
  }
}

void CSoUploader::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(client_lock_);
  if (current_client_ != nullptr) current_client_->Cancel();
}

void CSoUploader::AttachClient(IHttpClient* client) {
  std::lock_guard<std::mutex> lock(client_lock_);
  if (current_client_ != nullptr) current_client_->SetCancelFlag(nullptr);
  // The client reads the upload's flag itself: a cancel that lands after the last check
  // before a post, and before the client starts it, would otherwise be forgotten by the
  // client as that post begins.
  if (client != nullptr) client->SetCancelFlag(&cancelled_);
  codec_.SetHttpClient(client);
  current_client_ = client;
}

UploadJob CSoUploader::Job() {
  UploadJob job;
  job.source.path = source_path_;
  job.source.uses_memory = uses_memory();
  job.source.memory_data = memory_data_;
  job.source.memory_length = memory_length();
  job.source.memory_alias = memory_alias();
  job.mode = upload_mode_;
  job.token_server = token_server_;
  job.direct_url = direct_url_;
  job.upload_url_override = upload_url_override();
  job.upload_url = upload_url_;
  job.token_timeout_ms = token_timeout_ms_;
  job.upload_timeout_ms = upload_timeout_ms_;
  job.apk_number = apk_number_;
  for (int i = 0; i < 4; ++i) job.apk_texts[i] = apk_texts_[i];
  job.package_folder = package_folder_;
  job.held_package_limit = held_package_limit_;
  job.header_settings = &header_settings_;
  job.codec = &codec_;
  job.form_poster = &form_poster_;
  job.key_store = &key_store_;
  job.cancel_flag = &cancelled_;
  job.digests = &digests_;
  job.work_folder = &work_folder_;
  job.last_service_error = &last_service_error_;
  return job;
}

int32_t CSoUploader::DoUpload(UploadOutputs* outputs) {
  *outputs = UploadOutputs{};
  std::unique_ptr<IHttpClient> client =
      client_factory_ ? client_factory_() : std::make_unique<CurlHttpClient>();
  // Detaches the client on every way out, exceptions included, before it is destroyed.
  struct Attachment {
    CSoUploader* self;
    ~Attachment() {
      self->AttachClient(nullptr);
      self->digests_.Clear();
      self->ReleasePackageFolder();
    }
  };
  AttachClient(client.get());
  Attachment attachment{this};
  digests_.Clear();
  const UploadJob job = Job();
  return job.mode == kDirectUploadMode ? RunDirectUpload(job) : RunTokenUpload(job, outputs);
}

}  // namespace nimbix
