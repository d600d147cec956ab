// An in-process stand-in for the token and upload service: an IHttpClient that decodes what
// the upload family posts with the library's own codec (version-11 packets under a key it
// confirmed in slot 1, containers, zip packages) and answers with scripted replies. Used by
// the unit tests of the upload flows; the end-to-end tests talk to nimbix-cloud instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/cloudquery.pb.h"
#include "upload/so_uploader.h"
#include "vproto/http_client.h"
#include "vproto/session_key.h"

namespace nimbix::test {

// One post as the fake saw it.
struct SeenPost {
  std::string url;
  std::vector<std::string> form_lines;  // the form description split at "\n"
  int32_t timeout_ms = 0;
  int packet_version = 0;  // byte 1 of the body: 11, 6 or something else
  bool decoded = false;    // a version-11 request that unpacked and parsed
  mobile::info::Request request;
  // Per file part: the container's name and its deciphered contents (the package archive);
  // empty contents when it could not be read or deciphered.
  std::vector<std::string> container_names;
  std::vector<std::string> packages;
  // Container header bytes 3 to 5 (cipher type, key id) of each file part.
  std::vector<uint16_t> container_key_ids;
};

// How the fake answers one post.
struct FakeReply {
  bool transport_ok = true;  // false: the post fails as a transfer error would
  mobile::info::Response response;
  uint8_t status = 0;        // status nibble of the version-11 reply (3 refuses the key)
  int delay_ms = 0;          // the reply comes this late, unless the client is cancelled
  bool raw_garbage = false;  // the body is bytes that do not unpack
};

// The bytes of the one entry of a package archive; empty when it does not open.
std::string UnzipPackage(const std::string& archive);

// Token answers and upload acknowledgements for one file, reassembling the chunks it
// receives by offset.
class ChunkPlan {
 public:
  ChunkPlan(uint32_t chunk_size, uint32_t chunk_count, std::string upload_url = "http://fake/up");
  // Answers a token request with the next chunk index (1, 2, ...), an upload with error 0.
  FakeReply Answer(const SeenPost& post);
  // Overrides the answer of the token request for chunk index i (1-based) by a function.
  std::map<uint32_t, std::function<void(mobile::info::TokenResponseBody_AppInfo*)>> edit_token;
  const std::string& data() const { return data_; }
  std::vector<uint32_t> chunk_lengths;  // chunk_length of each upload record received
  std::vector<std::string> chunk_payloads;

 private:
  uint32_t chunk_size_;
  uint32_t chunk_count_;
  std::string upload_url_;
  uint32_t next_index_ = 1;
  std::string data_;
};

class FakeUploadService {
 public:
  // Confirms key slot 1 with the fake's own key, so posts come as version-11 packets.
  FakeUploadService();
  ~FakeUploadService();

  // Makes a client for CSoUploader::set_http_client_factory.
  CSoUploader::HttpClientFactory Factory();

  // Answers every post; by default an empty Response with error code 0.
  std::function<FakeReply(const SeenPost&)> responder;

  std::vector<SeenPost> posts() const;
  size_t post_count() const;
  const SessionKey& key() const { return key_; }
  // Confirms a new key with this identifier in slot 1 and decodes with it from now on, as
  // when another upload of the process has just been given a key.
  void ConfirmNewKey(uint16_t key_id);
  // Times a client's Cancel was called.
  int cancel_calls() const { return cancel_calls_.load(); }

 private:
  class Client;
  int32_t HandlePost(const char* url, const char* form_spec, const uint8_t* body, uint32_t size,
                     int32_t timeout_ms, std::vector<uint8_t>* reply,
                     const std::atomic<bool>& cancelled);

  SessionKey key_;
  mutable std::mutex lock_;
  std::vector<SeenPost> posts_;
  std::atomic<int> cancel_calls_{0};
};

}  // namespace nimbix::test
