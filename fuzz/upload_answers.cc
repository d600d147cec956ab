// The upload family's handling of token answers and upload acknowledgements: one whole upload
// of a small file or memory block against a stand-in service that answers every post with the
// fuzzer's next reply. The first byte picks the source (bit 0: memory), the mode (bits 1-2:
// 3, 0, 1 or 4) and whether the host replaces the upload URL (bit 3). Then each reply is one
// byte of kind (low nibble: the reply's status nibble; bit 4: the post fails; bit 5: the bytes
// go out as they are instead of sealed), two bytes of length (little-endian) and the bytes, a
// serialised Response. Posts past the last reply fail.
//
// The upload must report success only when the service confirmed the whole data (the last
// answer it gave wanted nothing more, or acknowledged the last chunk asked for), and leave no
// package file behind, whatever the answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "proto/envelope.h"
#include "upload/so_uploader.h"
#include "util/simple_buffer.h"
#include "vproto/http_client.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace {

using namespace nimbix;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Reply {
  uint8_t kind = 0;
  std::string bytes;
};

enum class PostKind { kToken, kUpload, kOther };

// What the stand-in saw and answered, post by post.
struct Exchange {
  PostKind kind = PostKind::kOther;
  bool answered = false;  // a sealed reply of status 0 went back
  bool decodes = false;   // ... and its bytes decode as a Response
  mobile::info::Response response;
};

struct Script {
  SessionKey key;
  std::vector<Reply> replies;
  size_t next = 0;
  std::vector<Exchange> seen;
};

class StandIn : public IHttpClient {
 public:
  explicit StandIn(Script* script) : script_(script) {}
  int32_t Post(const char*, const char*, const CSimpleBuffer& request_body,
               CSimpleBuffer* response_body, int32_t) override {
    Exchange exchange;
    {
      std::vector<uint8_t> plain;
      int new_key = 0;
      mobile::info::Request request;
      V11 codec;
      if (request_body.size() > 1 && request_body.data()[1] == kV11Version &&
          codec.Unpack(request_body, &plain, script_->key, &new_key) && !plain.empty() &&
          DecodeMessage(&request, plain.data(), static_cast<int32_t>(plain.size() - 1))) {
        if (request.has_token_body()) exchange.kind = PostKind::kToken;
        if (request.has_upload_body()) exchange.kind = PostKind::kUpload;
      }
    }
    if (script_->next >= script_->replies.size()) {
      script_->seen.push_back(exchange);
      return 0;
    }
    const Reply& reply = script_->replies[script_->next++];
    if (reply.kind & 0x10) {
      script_->seen.push_back(exchange);
      return 0;
    }
    if (reply.kind & 0x20) {
      body_.assign(reply.bytes.begin(), reply.bytes.end());
    } else {
      V11 codec;
      CSimpleBuffer packet;
      Check(codec.Pack(reinterpret_cast<const uint8_t*>(reply.bytes.data()),
                       static_cast<uint32_t>(reply.bytes.size()), script_->key, &packet) != 0);
      body_.assign(packet.data(), packet.data() + packet.size());
      body_[2] = static_cast<uint8_t>(((reply.kind & 0x0f) << 4) | (body_[2] & 0x0f));
      exchange.answered = (reply.kind & 0x0f) == 0;
      exchange.decodes = exchange.answered && !reply.bytes.empty() &&
                         DecodeEnvelope(&exchange.response, reply.bytes.data(),
                                        static_cast<int32_t>(reply.bytes.size()));
    }
    script_->seen.push_back(exchange);
    response_body->Free();
    response_body->Attach(body_.data(), static_cast<uint32_t>(body_.size()));
    return 1;
  }
  int32_t Cancel() override { return 0; }

 private:
  Script* script_;
  std::vector<uint8_t> body_;
};

struct Setup {
  std::filesystem::path dir;
  std::string source_path;
  std::string package_parent;
  std::vector<uint8_t> content;
};

Setup* g_setup = nullptr;

void RemoveDir() {
  std::error_code ec;
  if (g_setup != nullptr) std::filesystem::remove_all(g_setup->dir, ec);
}

Setup* Init() {
  auto* s = new Setup;
  s->dir = std::filesystem::temp_directory_path() /
           ("nimbix-fuzz-upload-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(s->dir / "packages");
  s->source_path = (s->dir / "source.bin").string();
  s->package_parent = (s->dir / "packages").string();
  for (int i = 0; i < 3000; ++i) s->content.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  std::ofstream(s->source_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(s->content.data()),
             static_cast<std::streamsize>(s->content.size()));
  g_setup = s;
  std::atexit(RemoveDir);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = Init();
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const int32_t modes[] = {3, 0, 1, 4};
  const int32_t mode = modes[(options >> 1) & 3];

  Script script;
  script.key.key_id = 0x4242;
  for (int i = 0; i < 16; ++i) script.key.key[i] = static_cast<uint8_t>(0xa0 + i);
  script.key.lifetime_minutes = 600000;
  for (size_t at = 1; at + 3 <= size && script.replies.size() < 64;) {
    Reply reply;
    reply.kind = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    reply.bytes.assign(reinterpret_cast<const char*>(data + at + 3), length);
    script.replies.push_back(std::move(reply));
    at += 3 + length;
  }

  KeyStore store;
  Check(store.ConfirmKey(1, script.key, platform::UnixSeconds()) == 1);
  int32_t result;
  UploadOutputs outputs;
  {
    CSoUploader uploader(store);
    uploader.set_http_client_factory(
        [&script]() -> std::unique_ptr<IHttpClient> { return std::make_unique<StandIn>(&script); });
    uploader.SetPath(setup->source_path);
    if (options & 1) {
      uploader.SetMemorySource(1, setup->content.data(),
                               static_cast<int32_t>(setup->content.size()));
    }
    uploader.SetTokenServer("http://stand-in/token");
    uploader.SetOption(kOptionDirectUrl, "http://stand-in/direct");
    uploader.SetOption(kOptionUploadMode, std::to_string(mode));
    uploader.SetOption(kOptionPackageFolder, setup->package_parent);
    if (options & 8) uploader.SetTokenUploadUrl(1, "http://stand-in/host-upload");
    result = uploader.DoUpload(&outputs);
  }

  const int32_t known[] = {0, -1, -2, -5, -8, -9, -11, -12, -15};
  Check(std::find(std::begin(known), std::end(known), result) != std::end(known));
  Check(result != -5);  // nothing cancels
  // No package file or container stays behind.
  Check(std::filesystem::is_empty(setup->package_parent));

  if (result == 0) {
    Check(!script.seen.empty());
    const Exchange& last = script.seen.back();
    Check(last.decodes && last.response.header().error_code() == 0);
    if (mode == 4) {
      Check(script.seen.size() == 1 && last.kind == PostKind::kUpload);
    } else if (last.kind == PostKind::kToken) {
      Check(last.response.has_token_body() && last.response.token_body().app_infos_size() > 0 &&
            !last.response.token_body().app_infos(0).need_upload());
      Check(outputs.upload_wanted == 0);
    } else {
      // An acknowledged chunk: as many as the last token answer asked for.
      Check(last.kind == PostKind::kUpload);
      uint32_t chunk_count = 0;
      uint32_t uploads = 0;
      for (const Exchange& e : script.seen) {
        if (e.kind == PostKind::kUpload) ++uploads;
        if (e.kind == PostKind::kToken && e.decodes && e.response.has_token_body() &&
            e.response.token_body().app_infos_size() > 0) {
          chunk_count = e.response.token_body().app_infos(0).chunk_count();
        }
      }
      Check(uploads >= chunk_count);
      Check(outputs.upload_wanted == 1 && outputs.upload_result == 0 && outputs.service_code == 0);
    }
  }
  return 0;
}
