// An in-process nimbix-cloud (database, keys, log and request handling in a temporary folder)
// and a client that packs and unpacks with the library's own codec, as the library's send
// path does: a version-6 key exchange while its key slot is fresh, version 11 after that.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/cloud_service.h"
#include "proto/cloudquery.pb.h"
#include "support/temp_dir.h"
#include "vproto/key_exchange.h"
#include "vproto/key_store.h"

namespace nimbix::cloud::test {

class ServiceHarness {
 public:
  explicit ServiceHarness(uint32_t chunk_size = 4096);

  CloudService& service() { return *service_; }
  CloudDatabase& db() { return db_; }
  const ServiceKeys& keys() const { return keys_; }
  const std::string& uploads_dir() const { return uploads_; }
  nimbix::test::TempDir& dir() { return dir_; }

  CloudReply PostPlain(const std::string& path, const std::string& body);
  CloudReply PostForm(const std::string& path, const std::vector<HttpPart>& parts);
  std::vector<nlohmann::json> Log() const;

 private:
  nimbix::test::TempDir dir_;
  std::string uploads_;
  ServiceKeys keys_;
  CloudDatabase db_;
  RequestLog log_;
  std::unique_ptr<CloudService> service_;
};

class LibraryClient {
 public:
  // Wraps keys for the service keys of `keys`, with a key store of its own.
  explicit LibraryClient(const ServiceKeys& keys);

  // Packs the payload for the slot: a version-6 request while the slot is fresh, otherwise
  // version 11 under the confirmed key. False when packing fails.
  bool Pack(int slot, const std::string& payload, std::string* packet);
  // Unpacks the reply to the last Pack (confirming an assigned key after a key exchange). The
  // payload is returned without the library's trailing zero. *new_key reports status 3.
  bool Unpack(const std::string& reply, std::string* payload, int* new_key = nullptr);

  // Envelope helpers: serialise a request / decode a response payload.
  static std::string Encode(const mobile::info::Request& request);
  static bool Decode(const std::string& payload, mobile::info::Response* response);

  // Packs, posts (plain for slot 0, a form with the given file parts otherwise) and decodes.
  // False when any step fails; *reply keeps the raw reply.
  bool Exchange(ServiceHarness& harness, const std::string& path,
                const mobile::info::Request& request, mobile::info::Response* response,
                CloudReply* reply = nullptr, const std::vector<HttpPart>& files = {});

  KeyStore& store() { return store_; }
  // The confirmed key of a slot (as the library would use it for containers).
  SessionKey SlotKey(int slot);
  bool last_was_exchange() const { return exchange_ != nullptr; }

 private:
  KeyStore store_;
  KeyWrapSettings wrap_;
  std::unique_ptr<KeyExchange> exchange_;
  SessionKey last_key_;
};

// A request header as the library fills it.
void FillHeader(mobile::info::Request* request);

// A token request for the whole of `content`, as the library describes a file.
mobile::info::Request TokenRequest(const std::string& content);
// The upload record of chunk `index` (from 1) of `content` cut in pieces of chunk_size, without
// its data.
mobile::info::UploadRequestBody::AppInfo ChunkRecord(const std::string& content,
                                                     uint32_t chunk_size, uint32_t index,
                                                     uint32_t count);
// A chunk upload request for chunk `index` of `content`, its package carried in the record.
mobile::info::Request ChunkUploadRequest(const std::string& content, uint32_t chunk_size,
                                         uint32_t index, uint32_t count,
                                         const std::string& scratch_dir);

// A one-entry zip archive "suspicious" holding the bytes, as the upload packaging makes it.
std::string MakePackage(const std::string& content, const std::string& scratch_dir);
// The enciphered file container of the bytes under the key (the library's PackFile).
std::string MakeContainer(const std::string& bytes, const SessionKey& key,
                          const std::string& scratch_dir);

}  // namespace nimbix::cloud::test
