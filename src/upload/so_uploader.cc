#include "upload/so_uploader.h"

#include <algorithm>
#include <cstring>

#include "config/base_urls.h"
#include "platform/file.h"
#include "query/curl_http_client.h"
#include "upload/file_upload.h"
#include "vproto/http_client.h"

namespace nimbix {
namespace {

std::string BaseUrl(int slot) {
  std::string url;
  GetBaseUrl(slot, &url);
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

CSoUploader::~CSoUploader() {
  ReleasePackageFolder();
}

bool CSoUploader::PackageWorkFolder(std::string* native_path) {
  if (work_folder_.empty()) {
    std::string parent;
    if (package_folder_.empty() || !platform::AnsiPathToNative(package_folder_, &parent) ||
        !platform::CreatePrivateFolder(parent, &work_folder_)) {
      work_folder_.clear();
      return false;
    }
  }
  *native_path = work_folder_;
  return true;
}

void CSoUploader::ReleasePackageFolder() {
  if (work_folder_.empty()) return;
  platform::RemoveFolder(work_folder_);
  work_folder_.clear();
}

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
    SetHeaderOption(&header_settings_, id, value);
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
  codec_.SetHttpClient(client);
  current_client_ = client;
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
  return upload_mode_ == kDirectUploadMode ? RunDirectUpload(*this)
                                           : RunTokenUpload(*this, outputs);
}

}  // namespace nimbix
