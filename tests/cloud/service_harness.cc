/*
 * Runs the cloud service inside the test process and talks to it with the library's codec, with no
 * socket between them. The harness builds keys, database and log in a temporary folder and passes
 * requests straight to the service's Handle. The client's Exchange encodes and packs a request,
 * posts it through the harness, then unpacks and decodes the reply. Each Unpack depends on the
 * state left by the Pack before it, so the two must alternate. The free functions build the
 * requests, zip packages and enciphered containers that tests send.
 */
#include "service_harness.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "proto/envelope.h"
#include "util/simple_buffer.h"
#include "vproto/v11.h"
#include "wire/library_codec.h"

namespace nimbix::cloud::test {

namespace mi = mobile::info;

namespace {

// Shared by all callers, so two scratch files in one folder never get the same name, even from
// different threads.
std::atomic<int> scratch_counter{0};

// The counter is raised before use: the first call with .zip yields scratch1.zip in the given
// folder.
std::string ScratchName(const std::string& dir, const char* suffix) {
  return dir + "/scratch" + std::to_string(++scratch_counter) + suffix;
}

}  // namespace

// The service receives plain pointers to the database, keys and log, so these are set up first and
// must outlive it. The checks are the non-fatal kind because fatal ones return from the function,
// which a constructor does not allow.
ServiceHarness::ServiceHarness(uint32_t chunk_size) {
  std::string error;
  EXPECT_TRUE(GenerateServiceKeys(dir_.File("service.keys"), &keys_, &error)) << error;
  EXPECT_TRUE(db_.Open(dir_.File("cloud.db"), &error)) << error;
  EXPECT_TRUE(log_.Open(dir_.File("requests.jsonl")));
  uploads_ = dir_.File("uploads");
  std::filesystem::create_directories(uploads_);
  ServiceConfig config;
  config.chunk_size = chunk_size;
  config.uploads_dir = uploads_;
  config.public_url = "http://127.0.0.1:1";
  config.key_lifetime_minutes = 60;
  config.default_verdict.level = -1;
  config.default_verdict.trojan_name = "default";
  service_ = std::make_unique<CloudService>(config, &db_, &keys_, &log_);
}

CloudReply ServiceHarness::PostPlain(const std::string& path, const std::string& body) {
  CloudRequest r;
  r.path = path;
  r.remote_addr = "127.0.0.1";
  r.body = body;
  return service_->Handle(r);
}

// Hands over parts that are already split, so no boundary or form text is involved and the form
// parser is not exercised.
CloudReply ServiceHarness::PostForm(const std::string& path, const std::vector<HttpPart>& parts) {
  CloudRequest r;
  r.path = path;
  r.remote_addr = "127.0.0.1";
  r.multipart = true;
  r.parts = parts;
  return service_->Handle(r);
}

// Reads the file anew at each call, so it shows what has been written up to now. A line that is
// not valid JSON, a blank one included, makes parse throw.
std::vector<nlohmann::json> ServiceHarness::Log() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.File("requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Flattens the keys of all slots into one array in slot order. With two keys in slot 0 and one in
// each of the others, indexes 0 and 1 belong to slot 0, 2 to slot 1 and 3 to slot 2.
LibraryClient::LibraryClient(const ServiceKeys& keys) {
  int i = 0;
  for (const auto& slot : keys.slots)
    for (const auto& pair : slot) std::memcpy(wrap_.service_keys[i++], pair.public_key.data(), 32);
  std::memcpy(wrap_.nonce, keys.nonce.data(), 24);
}

// The key store decides the format: a fresh slot goes through a key exchange, any other uses its
// stored key. Whether exchange_ is set afterwards tells Unpack how to read the reply.
bool LibraryClient::Pack(int slot, const std::string& payload, std::string* packet) {
  bool fresh = false;
  SessionKey key;
  if (!store_.GetKey(slot, &key, &fresh)) return false;
  CSimpleBuffer out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  if (fresh) {
    // Kept as a member because the reply must be unpacked with the same exchange object that
    // packed the request.
    exchange_ = std::make_unique<KeyExchange>(slot, store_, wrap_);
    if (!PackExchange(exchange_.get(), bytes, static_cast<uint32_t>(payload.size()), &out))
      return false;
  } else {
    // Without this reset, Unpack would still take the reply for that of an earlier key exchange.
    exchange_.reset();
    last_key_ = key;
    V11 codec;
    if (!codec.Pack(bytes, static_cast<uint32_t>(payload.size()), key, &out)) return false;
  }
  packet->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

bool LibraryClient::Unpack(const std::string& reply, std::string* payload, int* new_key) {
  CSimpleBuffer in;
  in.Attach(reinterpret_cast<uint8_t*>(const_cast<char*>(reply.data())),
            static_cast<uint32_t>(reply.size()));
  std::vector<uint8_t> out;
  int rekey = 0;
  int ok = exchange_ ? UnpackExchange(exchange_.get(), in, &out)
                     : V11().Unpack(in, &out, last_key_, &rekey);
  // Set before the failure check, so the caller gets it even when this returns false. After a key
  // exchange it is 0, as only the version 11 branch fills it.
  if (new_key) *new_key = rekey;
  // The test for empty output also protects the next step, where size() - 1 would wrap round on
  // zero. For 5 bytes out, the payload is the first 4.
  if (!ok || out.empty()) return false;
  payload->assign(reinterpret_cast<const char*>(out.data()), out.size() - 1);
  return true;
}

std::string LibraryClient::Encode(const mi::Request& request) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(EncodeEnvelope(request, &bytes));
  return std::string(bytes.begin(), bytes.end());
}

bool LibraryClient::Decode(const std::string& payload, mi::Response* response) {
  return DecodeEnvelope(response, payload.data(), static_cast<int32_t>(payload.size()));
}

bool LibraryClient::Exchange(ServiceHarness& harness, const std::string& path,
                             const mi::Request& request, mi::Response* response, CloudReply* reply,
                             const std::vector<HttpPart>& files) {
  const bool query = path == kQueryPath;
  std::string packet;
  // Queries use key slot 0 and every other path slot 1, so each has a key exchange of its own.
  if (!Pack(query ? 0 : 1, Encode(request), &packet)) return false;
  CloudReply r;
  if (query) {
    r = harness.PostPlain(path, packet);
  } else {
    std::vector<HttpPart> parts = {{"SuspiciousFileinfo", "", packet}};
    parts.insert(parts.end(), files.begin(), files.end());
    r = harness.PostForm(path, parts);
  }
  // Copied before the status is looked at, so a test can inspect a refused request's raw reply.
  if (reply) *reply = r;
  std::string payload;
  if (r.http_status != 200 || !Unpack(r.body, &payload)) return false;
  return Decode(payload, response);
}

// Call it only after an exchange on the slot has been confirmed. A slot that is still fresh fails
// the test, though a key is returned all the same.
SessionKey LibraryClient::SlotKey(int slot) {
  SessionKey key;
  bool fresh = false;
  EXPECT_EQ(store_.GetKey(slot, &key, &fresh), 1);
  EXPECT_FALSE(fresh);
  return key;
}

void FillHeader(mi::Request* request) {
  auto* h = request->mutable_header();
  h->set_version(11);
  h->set_product_id(101);
  h->set_machine_id("machine-1");
  h->set_option_2(100);
  h->set_language("zh_CN");
  h->set_ext_json("{\"encoding\":\"UTF-8\"}");
  // Called for its effect alone: it marks the sub-message as present while leaving it empty.
  h->mutable_last_req_info();
}

mi::Request TokenRequest(const std::string& content) {
  mi::Request r;
  FillHeader(&r);
  auto* e = r.mutable_token_body()->add_app_infos();
  e->set_file_md5(Md5Of(content));
  e->set_file_sha1(Sha1Of(content));
  e->set_aux_uint3(3);
  e->set_file_size(static_cast<int64_t>(content.size()));
  e->set_file_path("/sdcard/app.apk");
  return r;
}

mi::UploadRequestBody::AppInfo ChunkRecord(const std::string& content, uint32_t chunk_size,
                                           uint32_t index, uint32_t count) {
  // The factor is widened first so that the offset is not computed in 32 bits. For 10 bytes in
  // chunks of 4, index 3 starts at 8 and yields the last 2 bytes; an offset beyond the end makes
  // substr throw.
  std::string chunk = content.substr(size_t{chunk_size} * (index - 1), chunk_size);
  mi::UploadRequestBody::AppInfo rec;
  auto* meta = rec.mutable_meta_info();
  meta->set_upload_mode(3);
  meta->set_file_md5(Md5Of(content));
  meta->set_file_sha1(Sha1Of(content));
  meta->set_file_path("/sdcard/app.apk");
  meta->set_file_size(static_cast<uint32_t>(content.size()));
  rec.set_chunk_index(index);
  // Digest and length describe the raw piece, while the data that ChunkUploadRequest adds is that
  // piece zipped. The digests in the meta info cover the whole file.
  rec.set_chunk_md5(Md5Of(chunk));
  rec.set_chunk_length(static_cast<uint32_t>(chunk.size()));
  rec.set_chunk_count(count);
  return rec;
}

mi::Request ChunkUploadRequest(const std::string& content, uint32_t chunk_size, uint32_t index,
                               uint32_t count, const std::string& scratch_dir) {
  mi::Request up;
  FillHeader(&up);
  auto* rec = up.mutable_upload_body()->add_app_infos();
  *rec = ChunkRecord(content, chunk_size, index, count);
  rec->set_chunk_data(
      MakePackage(content.substr(size_t{chunk_size} * (index - 1), chunk_size), scratch_dir));
  return up;
}

std::string MakePackage(const std::string& content, const std::string& scratch_dir) {
  std::string path = ScratchName(scratch_dir, ".zip");
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  zip_fileinfo info{};
  EXPECT_EQ(zipOpenNewFileInZip(zf, "suspicious", &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION),
            ZIP_OK);
  EXPECT_EQ(zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
  zipCloseFileInZip(zf);
  zipClose(zf, nullptr);
  // Read only after zipClose, which writes the archive's central directory.
  return nimbix::test::ReadFileBytes(path);
}

std::string MakeContainer(const std::string& bytes, const SessionKey& key,
                          const std::string& scratch_dir) {
  std::string in_path = ScratchName(scratch_dir, ".zip");
  std::string out_path = in_path + ".bin";
  { std::ofstream(in_path, std::ios::binary) << bytes; }
  // The stream that wrote the input was a temporary, so it is already closed and flushed here.
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  EXPECT_TRUE(in && out);
  EXPECT_TRUE(PackFile(in, out, key));
  std::fclose(in);
  std::fclose(out);
  // Both files are closed by now; before that, the end of the output could still sit in the stdio
  // buffer.
  return nimbix::test::ReadFileBytes(out_path);
}

}  // namespace nimbix::cloud::test
