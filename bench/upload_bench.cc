// Upload of a 64 MiB file in 1 MiB chunks to nimbix-cloud through the exports and the real
// network library, beside its floor: the same bytes, chunk by chunk, deflated, enciphered
// with AES-128 and posted through libcurl as a multipart form to the same service's chunk
// endpoint (a plain post of more than 8 KiB is refused there with 413).
//
// Counters: bytes/s of file data; source_digest_bytes is what the digest routines read from
// the source (counted by wrapping them); process_read_bytes is everything the process read
// through read() (/proc/self/io rchar): the source for digests and chunks, and the package
// files and containers the upload makes and reads back.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/request_header_settings.h"
#include "nimbix/nimbix.h"
#include "proto/envelope.h"
#include "support/cloud_fixture.h"
#include "support/temp_dir.h"
#include "upload/so_uploader.h"
#include "util/simple_buffer.h"
#include "vproto/key_store.h"
#include "vproto/v11.h"

namespace {

using nimbix::test::CloudFixture;
using nimbix::test::TempDir;

constexpr size_t kFileSize = size_t{64} << 20;
constexpr size_t kChunk = size_t{1} << 20;

std::atomic<uint64_t> g_digest_bytes{0};

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool CountingFileDigests(const std::string& path, nimbix::DataDigests* out) {
  g_digest_bytes += FileSize(path);
  return nimbix::DefaultDigestFunctions().file_digests(path, out);
}
bool CountingFileApk(const std::string& path, nimbix::ApkFacts* out) {
  g_digest_bytes += FileSize(path);
  return nimbix::DefaultDigestFunctions().file_apk_facts(path, out);
}
const nimbix::DigestFunctions kCounting = {
    CountingFileDigests, nimbix::DefaultDigestFunctions().buffer_digests, CountingFileApk,
    nimbix::DefaultDigestFunctions().buffer_apk_facts};

uint64_t ProcessReadBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Compressible but not trivial file contents, like an APK's mix of deflated and plain data.
std::string FileBytes(uint32_t seed) {
  std::string out(kFileSize, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>((i % 64) < 40 ? (x >> 24) : (i & 0x0f));
  }
  return out;
}

// One service and one source folder for all benchmarks of the run.
struct Setup {
  CloudFixture cloud;
  TempDir dir;
  std::string packages;
  bool ok = false;
  std::u16string netlib;

  Setup() {
    nimbix::test::CloudFixtureOptions options;
    options.extra_args = {"--chunk-size", std::to_string(kChunk)};
    ok = cloud.Start(options);
    packages = dir.File("packages");
    ::mkdir(packages.c_str(), 0700);
    std::string lib = NIMBIX_NETLIB_PATH;
    netlib.assign(lib.begin(), lib.end());
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}
const NimbixChar16* W(const std::u16string& s) {
  return reinterpret_cast<const NimbixChar16*>(s.c_str());
}

void BM_Upload64MiB(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok || InitTavrixNetBaseDll(W(s.netlib)) != 1) {
    state.SkipWithError("nimbix-cloud or the network library is not available");
    return;
  }
  uint32_t seed = 1;
  uint64_t digest_bytes = 0;
  uint64_t read_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file every time: the service asks for nothing it already holds.
    std::string path = s.dir.Write("upload.bin", FileBytes(seed++));
    NimbixUploadHandle h = SoUploadCreate();
    reinterpret_cast<nimbix::CSoUploader*>(h)->set_digest_functions(kCounting);
    std::u16string token = U16(s.cloud.TokenUrl()), file = U16(path), folder = U16(s.packages);
    SoUploadSetTokenServer(h, W(token));
    SoUploadSetPath(h, W(file));
    SoUploadSetOption(h, 805, W(folder));
    SoUploadSetOption(h, 804, W(u"5"));
    g_digest_bytes = 0;
    uint64_t before = ProcessReadBytes();
    state.ResumeTiming();

    int32_t result = -100;
    SoUploadDoUpload(h, &result, nullptr, nullptr, nullptr, nullptr);

    state.PauseTiming();
    read_bytes += ProcessReadBytes() - before;
    digest_bytes += g_digest_bytes;
    SoUploadDestroy(h);
    if (result != 0) {
      state.SkipWithError("upload failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  double n = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["source_digest_bytes"] = static_cast<double>(digest_bytes) / n;
  state.counters["process_read_bytes"] = static_cast<double>(read_bytes) / n;
}

size_t Collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Uploads a small file through the exports, so that key slot 1 holds a key the service knows.
bool ConfirmUploadKey(Setup& s) {
  std::string path = s.dir.Write("key.bin", "a file that confirms the upload key");
  NimbixUploadHandle h = SoUploadCreate();
  std::u16string token = U16(s.cloud.TokenUrl()), file = U16(path), folder = U16(s.packages);
  SoUploadSetTokenServer(h, W(token));
  SoUploadSetPath(h, W(file));
  SoUploadSetOption(h, 805, W(folder));
  int32_t result = -100;
  SoUploadDoUpload(h, &result, nullptr, nullptr, nullptr, nullptr);
  SoUploadDestroy(h);
  nimbix::SessionKey key;
  bool fresh = true;
  return result == 0 && nimbix::GetKey(1, &key, &fresh) == 1 && !fresh;
}

// The form's first part, as the library sends it: a packed request whose one record names
// the chunk in the file part.
bool InfoPacket(const nimbix::SessionKey& key, std::string* packet) {
  nimbix::RequestHeaderSettings settings;
  nimbix::InitHeaderSettings(&settings);
  mobile::info::Request request;
  std::unique_ptr<mobile::info::RequestHeader> header = nimbix::BuildRequestHeader(&settings);
  if (header == nullptr) return false;
  request.set_allocated_header(header.release());
  auto* record = request.mutable_upload_body()->add_app_infos();
  record->set_chunk_index(1);
  record->set_chunk_length(static_cast<uint32_t>(kChunk));
  std::vector<uint8_t> body;
  nimbix::V11 codec;
  nimbix::CSimpleBuffer out;
  if (!nimbix::EncodeEnvelope(request, &body) ||
      codec.Pack(body.data(), static_cast<uint32_t>(body.size()), key, &out) != 1) {
    return false;
  }
  packet->assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

// The floor: per chunk one deflate (one stream, reset between chunks), one AES-128
// encipherment (one context) into a container under the upload key, and one multipart post
// of the container beside the request part, as the library's form has them. Every post must
// be answered 200 with a reply that opens under the key: the service then parsed the form,
// opened the request and deciphered the container. It leaves out what the service does with
// a chunk it accepts (reading the package's zip entry, its MD5, storing it), since the floor's
// container holds a bare deflate stream.
void BM_Floor64MiB(benchmark::State& state) {
  Setup& s = TheSetup();
  nimbix::SessionKey key;
  bool fresh = true;
  std::string info;
  if (!s.ok || InitTavrixNetBaseDll(W(s.netlib)) != 1 || !ConfirmUploadKey(s) ||
      nimbix::GetKey(1, &key, &fresh) != 1 || fresh || !InfoPacket(key, &info)) {
    state.SkipWithError("nimbix-cloud does not confirm an upload key");
    return;
  }
  uint32_t seed = 1000;
  CURL* curl = curl_easy_init();
  std::string url = s.cloud.ChunkUploadUrl();
  z_stream zs{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (curl == nullptr || ctx == nullptr || deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
    state.SkipWithError("cannot set up zlib, OpenSSL or libcurl");
    return;
  }
  std::vector<unsigned char> compressed(deflateBound(&zs, kChunk));
  std::vector<unsigned char> container(nimbix::kV11HeaderLength + compressed.size() + 16);
  std::vector<char> chunk(kChunk);
  std::string reply;
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = s.dir.Write("floor.bin", FileBytes(seed++));
    state.ResumeTiming();
    FILE* in = std::fopen(path.c_str(), "rb");
    size_t got;
    while (!failed && (got = std::fread(chunk.data(), 1, kChunk, in)) > 0) {
      zs.next_in = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_in = static_cast<uInt>(got);
      zs.next_out = compressed.data();
      zs.avail_out = static_cast<uInt>(compressed.size());
      failed = deflate(&zs, Z_FINISH) != Z_STREAM_END;
      const size_t clen = zs.total_out;
      failed = deflateReset(&zs) != Z_OK || failed;
      // The container: the version-11 header of an uncompressed body, then the cipher text.
      unsigned char* header = container.data();
      const uint32_t crc = static_cast<uint32_t>(crc32(0, compressed.data(), clen));
      const unsigned char fixed[] = {nimbix::kV11HeaderLength,
                                     nimbix::kV11Version,
                                     0,
                                     key.cipher_type,
                                     static_cast<unsigned char>(key.key_id >> 8),
                                     static_cast<unsigned char>(key.key_id),
                                     static_cast<unsigned char>(crc >> 24),
                                     static_cast<unsigned char>(crc >> 16),
                                     static_cast<unsigned char>(crc >> 8),
                                     static_cast<unsigned char>(crc),
                                     0,
                                     0};
      std::memcpy(header, fixed, sizeof fixed);
      int n1 = 0, n2 = 0;
      unsigned char* cipher = container.data() + nimbix::kV11HeaderLength;
      failed =
          failed || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.key, nullptr) != 1 ||
          EVP_EncryptUpdate(ctx, cipher, &n1, compressed.data(), static_cast<int>(clen)) != 1 ||
          EVP_EncryptFinal_ex(ctx, cipher + n1, &n2) != 1;
      curl_mime* form = curl_mime_init(curl);
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, "SuspiciousFileinfo");
      curl_mime_data(part, info.data(), info.size());
      part = curl_mime_addpart(form);
      curl_mime_name(part, "SuspiciousFiledata");
      curl_mime_filename(part, "container");
      curl_mime_data(part, reinterpret_cast<const char*>(container.data()),
                     nimbix::kV11HeaderLength + static_cast<size_t>(n1 + n2));
      reply.clear();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
      long status = 0;
      failed = failed || curl_easy_perform(curl) != CURLE_OK ||
               curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
               status != 200;
      curl_mime_free(form);
      if (!failed) {
        nimbix::CSimpleBuffer packet;
        std::vector<uint8_t> plain;
        int new_key = 0;
        nimbix::V11 codec;
        uint8_t* bytes = packet.Alloc(static_cast<uint32_t>(reply.size()), 0);
        failed = bytes == nullptr;
        if (!failed) std::memcpy(bytes, reply.data(), reply.size());
        failed = failed || codec.Unpack(packet, &plain, key, &new_key) != 1;
      }
    }
    std::fclose(in);
    if (failed) {
      state.SkipWithError("a chunk post failed or was not answered 200 under the key");
      break;
    }
  }
  deflateEnd(&zs);
  EVP_CIPHER_CTX_free(ctx);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_Upload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
