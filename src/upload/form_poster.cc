#include "upload/form_poster.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/file.h"
#include "upload/package_file.h"
#include "upload/source_file.h"
#include "util/simple_buffer.h"
#include "vproto/http_client.h"
#include "vproto/key_exchange.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace nimbix {
namespace {

void RemoveFiles(const std::vector<std::string>& names) {
  for (const std::string& name : names) platform::RemoveFile(name);
}

// The form line of the file at position index: the first part is "SuspiciousFiledata", the
// later ones carry their position.
std::string FilePartLine(size_t index, const std::string& container) {
  std::string line = "\nSuspiciousFiledata";
  if (index > 0) line += std::to_string(index);
  line += '=';
  line += container;
  return line;
}

}  // namespace

bool CFormPoster::MakeContainers(const std::vector<std::string>& files, const SessionKey& key,
                                 std::string* form, std::vector<std::string>* containers) {
  // Declared before the streams that use them, so they outlive every fclose below.
  std::unique_ptr<StreamBuffer> in_buffer(new (std::nothrow) StreamBuffer);
  std::unique_ptr<StreamBuffer> out_buffer(new (std::nothrow) StreamBuffer);
  // Containers already made go when a later one fails: nothing will post them.
  auto fail = [containers]() {
    RemoveFiles(*containers);
    containers->clear();
    return false;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    FILE* in = platform::OpenFile(files[i], "rb");
    if (in == nullptr) return fail();
    std::string container;
    FILE* out = nullptr;
    if (!CreateContainerFile(files[i], &container, &out)) {
      std::fclose(in);
      return fail();
    }
    if (in_buffer) in_buffer->Attach(in);
    if (out_buffer) out_buffer->Attach(out);
    containers->push_back(container);
    bool packed = PackFile(in, out, key);
    std::fclose(in);
    if (std::fclose(out) != 0) packed = false;
    if (!packed) return fail();
    *form += FilePartLine(i, container);
  }
  return true;
}

bool CFormPoster::PostPacket(const std::string& url, const std::vector<uint8_t>& body,
                             const std::vector<std::string>& files, const SessionKey& key,
                             std::vector<uint8_t>* reply, int32_t timeout_ms, bool* refused,
                             bool* posted_out) {
  *refused = false;
  if (body.empty()) return false;
  CSimpleBuffer packet;
  if (!codec_->Pack(body.data(), static_cast<uint32_t>(body.size()), key, &packet)) return false;
  std::string form = body_part_name_;
  std::vector<std::string> containers;
  if (!MakeContainers(files, key, &form, &containers)) return false;
  *posted_out = true;
  if (Cancelled()) {
    RemoveFiles(containers);
    return false;
  }
  CSimpleBuffer response;
  int32_t posted = codec_->Post(url.c_str(), form.c_str(), packet, &response, timeout_ms);
  RemoveFiles(containers);
  if (!posted) return false;
  int new_key = 0;
  std::vector<uint8_t> decoded;
  bool ok = codec_->Unpack(response, &decoded, key, &new_key) && !decoded.empty();
  if (!ok) {
    *refused = new_key != 0;
    return false;
  }
  reply->swap(decoded);
  return true;
}

bool CFormPoster::PostExchange(const std::string& url, const std::vector<uint8_t>& body,
                               const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                               int32_t timeout_ms, bool* refused, bool* posted_out) {
  *refused = false;
  if (body.empty()) return false;
  IHttpClient* client = codec_->GetHttpClient();
  if (client == nullptr) return false;
  KeyExchange exchange(key_slot_);
  if (!exchange.has_key()) return false;
  // Another upload has confirmed the slot since it was found fresh (or renewed): the service
  // knows that key, and an exchange can only pack a fresh one.
  if (!exchange.fresh()) {
    return PostPacket(url, body, files, exchange.key(), reply, timeout_ms, refused, posted_out);
  }
  CSimpleBuffer packet;
  if (!PackExchange(&exchange, body.data(), static_cast<uint32_t>(body.size()), &packet)) {
    return false;
  }
  // The files travel under the fresh key too: the service reads the containers with the key
  // it unwraps from this request.
  std::string form = body_part_name_;
  std::vector<std::string> containers;
  if (!MakeContainers(files, exchange.key(), &form, &containers)) return false;
  *posted_out = true;
  if (Cancelled()) {
    RemoveFiles(containers);
    return false;
  }
  CSimpleBuffer response;
  int32_t posted = client->Post(url.c_str(), form.c_str(), packet, &response, timeout_ms);
  RemoveFiles(containers);
  if (!posted) return false;
  std::vector<uint8_t> decoded;
  if (!UnpackExchange(&exchange, response, &decoded)) return false;
  reply->swap(decoded);
  return true;
}

bool CFormPoster::PostForm(const std::string& url, const std::vector<uint8_t>& body,
                           const std::vector<std::string>& files, std::vector<uint8_t>* reply,
                           int32_t timeout_ms) {
  SessionKey key;
  bool fresh = true;
  if (!GetKey(key_slot_, &key, &fresh)) return false;
  bool posted = false;
  bool refused = false;
  bool ok = fresh ? PostExchange(url, body, files, reply, timeout_ms, &refused, &posted)
                  : PostPacket(url, body, files, key, reply, timeout_ms, &refused, &posted);
  if (refused && !Cancelled()) {
    // The service no longer knows the key: renew it at once and repeat the post once, so that
    // neither this upload nor the next ones keep failing on it. The repeat goes through the
    // exchange, unless another upload has confirmed a key since the refusal arrived; one
    // confirmed before may have been lost with the refused key.
    const uint64_t seen = KeyConfirmations(key_slot_);
    if (MarkKeyFresh(key_slot_, seen) && GetKey(key_slot_, &key, &fresh)) {
      ok = fresh ? PostExchange(url, body, files, reply, timeout_ms, &refused, &posted)
                 : PostPacket(url, body, files, key, reply, timeout_ms, &refused, &posted);
    }
  }
  // The package files were kept so that a retry could make its containers anew; once their
  // containers were made and the post is over (or cancelled) they are no longer needed.
  if (posted) RemoveFiles(files);
  return ok;
}

}  // namespace nimbix
