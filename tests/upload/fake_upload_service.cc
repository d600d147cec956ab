/*
 * Plays the server side of an upload inside the test process. A client made by the factory hands
 * each post to the service, which decodes the body and the container files under its current key,
 * asks the responder for an answer, records the post, waits out the scripted delay and packs the
 * reply under the same codec. ChunkPlan can serve as that responder: it offers a chunk index in
 * the token answer and writes the uploaded bytes at the matching offset. Clients and factories
 * hold a plain pointer to the service, so it must outlive them.
 */
#include "upload/fake_upload_service.h"

#include <chrono>
#include <thread>

#include "mfsha1/minizip/zip_archive.h"
#include "platform/clock.h"
#include "proto/envelope.h"
#include "support/temp_dir.h"
#include "util/simple_buffer.h"
#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace nimbix::test {
namespace {

// Empty text still gives one empty line, so the result has at least one element; a trailing "\n"
// adds an empty last line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// Only the first entry is looked at, and it must be named "suspicious". An empty result can mean a
// failure or an entry without bytes.
std::string UnzipPackage(const std::string& archive) {
  std::unique_ptr<ZipArchive, ZipArchiveCloser> zip(
      ZipOpenMemory(archive.data(), static_cast<int32_t>(archive.size())));
  if (zip == nullptr || ZipGoToFirstEntry(zip.get()) != UNZ_OK) return {};
  std::string name;
  if (ZipCurrentEntryName(zip.get(), &name) != UNZ_OK || name != "suspicious") return {};
  if (ZipOpenCurrentEntry(zip.get()) != UNZ_OK) return {};
  std::string out;
  char block[8192];
  int n;
  while ((n = ZipReadCurrentEntry(zip.get(), block, sizeof(block))) > 0) out.append(block, n);
  // The entry was read to its end (or failed, which n reports); the close only releases it.
  (void)ZipCloseCurrentEntry(zip.get());
  // A negative n is a read error, and what was read before it is dropped rather than returned as a
  // short chunk.
  return n < 0 ? std::string() : out;
}

ChunkPlan::ChunkPlan(uint32_t chunk_size, uint32_t chunk_count, std::string upload_url)
    : chunk_size_(chunk_size), chunk_count_(chunk_count), upload_url_(std::move(upload_url)) {}

// Only an upload moves the plan on, so a repeated token request is offered the same index again. A
// post that did not decode gets error code 0 with neither body and changes nothing.
FakeReply ChunkPlan::Answer(const SeenPost& post) {
  FakeReply reply;
  reply.response.mutable_header()->set_error_code(0);
  if (!post.decoded) return reply;
  if (post.request.has_token_body()) {
    auto* answer = reply.response.mutable_token_body()->add_app_infos();
    answer->set_aux_bytes1("t");
    answer->set_need_upload(true);
    answer->set_upload_url(upload_url_);
    answer->set_chunk_count(chunk_count_);
    answer->set_chunk_size(chunk_size_);
    answer->set_chunk_index(next_index_);
    // The edit runs last, so it can override every field set above.
    auto edit = edit_token.find(next_index_);
    if (edit != edit_token.end()) edit->second(answer);
    return reply;
  }
  if (post.request.has_upload_body()) {
    size_t file_part = 0;
    for (const auto& record : post.request.upload_body().app_infos()) {
      // A record carries its archive inline or takes the next file part; inline records do not use
      // up a part, which keeps later records matched to theirs.
      std::string archive =
          record.has_chunk_data()
              ? record.chunk_data()
              : (file_part < post.packages.size() ? post.packages[file_part++] : std::string());
      std::string bytes = UnzipPackage(archive);
      // Indexes start at 1: with chunks of 30000, index 3 starts at 60000, and a last chunk of
      // 10000 bytes grows the data to 70000. A chunk that arrives again overwrites its own range.
      uint64_t offset = uint64_t{chunk_size_} * (record.chunk_index() - 1);
      if (data_.size() < offset + bytes.size()) data_.resize(offset + bytes.size());
      data_.replace(offset, bytes.size(), bytes);
      chunk_lengths.push_back(record.chunk_length());
      chunk_payloads.push_back(bytes);
    }
    // Counts upload posts, not records: a post with several records still advances the index by
    // one.
    ++next_index_;
    reply.response.mutable_upload_body()->set_result_code(0);
  }
  return reply;
}

class FakeUploadService::Client : public IHttpClient {
 public:
  explicit Client(FakeUploadService* service) : service_(service) {}
  int32_t Post(const char* url, const char* form_spec, const CSimpleBuffer& request_body,
               CSimpleBuffer* response_body, int32_t timeout_ms) override {
    // Clears a cancel left from earlier, so only one that arrives during this post can stop it.
    cancelled_.store(false);
    std::vector<uint8_t> reply;
    if (!service_->HandlePost(url, form_spec, request_body.data(), request_body.size(), timeout_ms,
                              &reply, cancelled_)) {
      // A failed transfer leaves the response buffer untouched and does not run the sent work.
      return 0;
    }
    // The service has the whole request: the client's sent work runs before the reply is
    // handed back, as a network library runs it while the reply is on its way.
    if (sent_work_ != nullptr) sent_work_(sent_context_);
    // The member keeps the attached bytes alive after this call returns, until the next successful
    // post or the end of the client.
    reply_.swap(reply);
    response_body->Free();
    response_body->Attach(reply_.data(), static_cast<uint32_t>(reply_.size()));
    return 1;
  }
  int32_t Cancel() override {
    service_->cancel_calls_.fetch_add(1);
    cancelled_.store(true);
    return 0;
  }
  void SetSentWork(void (*work)(void*), void* context) override {
    sent_work_ = work;
    sent_context_ = context;
  }

 private:
  FakeUploadService* service_;
  void (*sent_work_)(void*) = nullptr;
  void* sent_context_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::vector<uint8_t> reply_;
};

FakeUploadService::FakeUploadService() {
  key_.key_id = 0x4242;
  key_.cipher_type = kCipherAes128Ecb;
  for (int i = 0; i < 16; ++i) key_.key[i] = static_cast<uint8_t>(0xa0 + i);
  key_.lifetime_minutes = 60000;
  // Slot 1 is valid, and a bad slot is the only way ConfirmKey fails.
  (void)ConfirmKey(1, key_, platform::UnixSeconds());
  responder = [](const SeenPost&) {
    FakeReply reply;
    reply.response.mutable_header()->set_error_code(0);
    return reply;
  };
}

FakeUploadService::~FakeUploadService() = default;

void FakeUploadService::ConfirmNewKey(uint16_t key_id) {
  key_.key_id = key_id;
  // Each byte is the identifier plus i, cut to 8 bits: 0x5151 gives 0x51 up to 0x60.
  for (int i = 0; i < 16; ++i) key_.key[i] = static_cast<uint8_t>(key_id + i);
  // Slot 1 is valid, and a bad slot is the only way ConfirmKey fails.
  (void)ConfirmKey(1, key_, platform::UnixSeconds());
}

CSoUploader::HttpClientFactory FakeUploadService::Factory() {
  return [this]() -> std::unique_ptr<IHttpClient> { return std::make_unique<Client>(this); };
}

std::vector<SeenPost> FakeUploadService::posts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return posts_;
}

size_t FakeUploadService::post_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return posts_.size();
}

// Returns 1 with a filled reply, or 0 for a failed transfer. The post is recorded before the delay
// and the failure checks, so cancelled and failed posts count too.
int32_t FakeUploadService::HandlePost(const char* url, const char* form_spec, const uint8_t* body,
                                      uint32_t size, int32_t timeout_ms,
                                      std::vector<uint8_t>* reply,
                                      const std::atomic<bool>& cancelled) {
  SeenPost post;
  post.url = url != nullptr ? url : "";
  post.form_lines = SplitLines(form_spec != nullptr ? form_spec : "");
  post.timeout_ms = timeout_ms;
  post.packet_version = size > 1 ? body[1] : 0;
  if (post.packet_version == 11) {
    CSimpleBuffer in;
    in.Attach(const_cast<uint8_t*>(body), size);
    std::vector<uint8_t> plain;
    int new_key = 0;
    V11 codec;
    // The last plain byte is not part of the message; the empty check before it keeps size() - 1
    // from wrapping.
    post.decoded =
        codec.Unpack(in, &plain, key_, &new_key) && !plain.empty() &&
        DecodeMessage(&post.request, plain.data(), static_cast<int32_t>(plain.size() - 1));
  }
  for (size_t i = 1; i < post.form_lines.size(); ++i) {
    const std::string& line = post.form_lines[i];
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? line : line.substr(eq + 1);
    post.container_names.push_back(name);
    std::string container = ReadFileBytes(name);
    std::string package;
    uint16_t key_id = 0;
    if (container.size() >= kV11HeaderLength) {
      key_id = GetBe16(reinterpret_cast<const uint8_t*>(container.data()) + 4);
      // A container under another key keeps its identifier on record, but its package stays empty.
      if (key_id == key_.key_id) {
        CSimpleBuffer cipher;
        cipher.Attach(reinterpret_cast<uint8_t*>(&container[kV11HeaderLength]),
                      static_cast<uint32_t>(container.size() - kV11HeaderLength));
        CSimpleBuffer plain;
        if (DecipherBuffer(key_, cipher, &plain)) {
          package.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
        }
      }
    }
    // Pushed for unreadable containers as well, so the three per-part lists keep the same indexes.
    post.container_key_ids.push_back(key_id);
    post.packages.push_back(package);
  }
  // Runs without the lock, so a responder may call posts() or post_count(); the current post is
  // not in them yet.
  FakeReply answer = responder(post);
  {
    std::lock_guard<std::mutex> lock(lock_);
    posts_.push_back(post);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.delay_ms);
  // Polls every 2 ms so that a cancel cuts a long delay short. With no delay the loop is skipped,
  // and the check after it still catches a cancel made by the responder.
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (cancelled.load() || !answer.transport_ok) return 0;
  if (answer.raw_garbage) {
    reply->assign({1, 2, 3, 4, 5});
    return 1;
  }
  std::vector<uint8_t> plain;
  if (!EncodeMessage(answer.response, &plain)) return 0;
  V11 codec;
  CSimpleBuffer packet;
  // The key is read again here, so a responder that confirmed a new key has its reply packed under
  // that one.
  if (!codec.Pack(plain.data(), static_cast<uint32_t>(plain.size()), key_, &packet)) return 0;
  // The status goes into the high half of byte 2 after packing, and the low half is kept: status 3
  // over 0x01 gives 0x31.
  reply->assign(packet.data(), packet.data() + packet.size());
  (*reply)[2] = static_cast<uint8_t>(((answer.status & 0x0f) << 4) | ((*reply)[2] & 0x0f));
  return 1;
}

}  // namespace nimbix::test
