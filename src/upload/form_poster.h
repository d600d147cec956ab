// The multipart form post that carries every request of the upload family: a part
// "SuspiciousFileinfo" holding the packed request, and one file part per package file,
// sent as a container enciphered with the same key. Posts go out on key slot 1: as a
// version-11 packet while the slot is confirmed, as a key exchange while it is fresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbix {

class V11;
struct SessionKey;

class CFormPoster {
 public:
  // codec holds the HTTP client of the running upload; cancelled is the owner's cancel flag,
  // which stops a retry after the service refused the key.
  CFormPoster(V11* codec, const std::atomic<bool>* cancelled)
      : codec_(codec), cancelled_(cancelled) {}

  // Posts body (a serialised Request) and the package files to url and decodes the reply
  // into *reply (payload plus one terminating zero byte). A version-11 reply refusing the key
  // marks slot 1 fresh and the same post is made once more through the key exchange, or
  // under a key another upload confirmed after the refusal arrived. The
  // package files are removed once the post has been made (retry included); their containers
  // at the end of each attempt. True when a reply was received and decoded.
  bool PostForm(const std::string& url, const std::vector<uint8_t>& body,
                const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                int32_t timeout_ms);

  int32_t key_slot() const { return key_slot_; }
  const std::string& body_part_name() const { return body_part_name_; }

 private:
  // One attempt on the version-11 branch; *refused is set when the reply refused the key,
  // *done once the containers were made (the request then went out, or was cancelled).
  bool PostPacket(const std::string& url, const std::vector<uint8_t>& body,
                  const std::vector<std::string>& files, const SessionKey& key,
                  std::vector<uint8_t>* reply, int32_t timeout_ms, bool* refused, bool* posted);
  // One attempt on the key-exchange branch, or on the version-11 branch when another upload
  // confirmed the slot meanwhile (*refused as there).
  bool PostExchange(const std::string& url, const std::vector<uint8_t>& body,
                    const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                    int32_t timeout_ms, bool* refused, bool* posted);
  // Whether the owner has been cancelled. Checked once more right before each post, since
  // the HTTP client forgets a cancel request that comes before its post starts.
  bool Cancelled() const {
    return cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire);
  }
  // Makes one container per package file under key and builds the form description.
  // False when a package cannot be read or a container cannot be written; the containers
  // made so far are then removed.
  bool MakeContainers(const std::vector<std::string>& files, const SessionKey& key,
                      std::string* form, std::vector<std::string>* containers);

  V11* codec_;
  const std::atomic<bool>* cancelled_;
  int32_t key_slot_ = 1;
  std::string body_part_name_ = "SuspiciousFileinfo";
};

}  // namespace nimbix
