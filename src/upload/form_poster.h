// The multipart form post that carries every request of the upload family: a part
// "SuspiciousFileinfo" holding the packed request, and one file part per package file,
// sent as a container enciphered with the same key. Posts go out on key slot 1 through the
// keyed send (vproto/keyed_send.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbix {

class CSimpleBuffer;
class KeyStore;
class V11;
struct SessionKey;

// One package of a form post: a package file, or a package archive held in memory (bytes
// set), for which no file exists at name and only the container is written.
struct FormFile {
  std::string name;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  bool held() const { return bytes != nullptr; }
};

class CFormPoster {
 public:
  // codec holds the HTTP client of the running upload; cancelled is the owner's cancel flag,
  // which stops a retry after the service refused the key; key_store holds slot 1.
  CFormPoster(V11* codec, const std::atomic<bool>* cancelled, KeyStore& key_store)
      : codec_(codec), cancelled_(cancelled), key_store_(key_store) {}

  // Posts body (a serialised Request) and the package files to url and decodes the reply
  // into *reply (payload plus one terminating zero byte). A version-11 reply refusing the key
  // marks slot 1 fresh and the same post is made once more through the key exchange, or
  // under a key another upload confirmed after the refusal arrived. The
  // package files are removed once the post has been made (retry included); their containers
  // at the end of each attempt. True when a reply was received and decoded.
  [[nodiscard]] bool PostFormFiles(const std::string& url, const std::vector<uint8_t>& body,
                                   const std::vector<FormFile>& files, std::vector<uint8_t>* reply,
                                   int32_t timeout_ms);
  // The same for package files only.
  [[nodiscard]] bool PostForm(const std::string& url, const std::vector<uint8_t>& body,
                              const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                              int32_t timeout_ms);

  int32_t key_slot() const { return key_slot_; }
  const std::string& body_part_name() const { return body_part_name_; }

 private:
  // Posts one packet of the keyed send with the files as containers under key; *posted is
  // set once the containers were made (the request then went out, or was cancelled).
  [[nodiscard]] bool PostOnce(const std::string& url, const std::vector<FormFile>& files,
                              const SessionKey& key, const CSimpleBuffer& packet,
                              CSimpleBuffer* response, int32_t timeout_ms, bool* posted);
  // Whether the owner has been cancelled. Checked once more right before each post, since
  // the HTTP client forgets a cancel request that comes before its post starts.
  bool Cancelled() const {
    return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire);
  }
  // Makes one container per package file under key and builds the form description.
  // False when a package cannot be read or a container cannot be written; the containers
  // made so far are then removed.
  [[nodiscard]] bool MakeContainers(const std::vector<FormFile>& files, const SessionKey& key,
                                    std::string* form, std::vector<std::string>* containers);

  V11* codec_;
  const std::atomic<bool>* cancelled_;
  KeyStore& key_store_;
  int32_t key_slot_ = 1;
  std::string body_part_name_ = "SuspiciousFileinfo";
};

}  // namespace nimbix
