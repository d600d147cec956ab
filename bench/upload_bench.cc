// Upload of a 64 MiB file in 1 MiB chunks to nimbix-cloud through the exports and the real
// network library, beside its floor: the same bytes, chunk by chunk, deflated, enciphered
// with AES-128 and posted raw through libcurl to the same service.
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
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nimbix/nimbix.h"
#include "support/cloud_fixture.h"
#include "support/temp_dir.h"
#include "upload/so_uploader.h"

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

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The floor: per chunk one deflate, one AES-128 encipherment and one raw POST.
void BM_Floor64MiB(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("nimbix-cloud is not available");
    return;
  }
  uint32_t seed = 1000;
  CURL* curl = curl_easy_init();
  std::string url = s.cloud.ChunkUploadUrl();
  unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<unsigned char> compressed(compressBound(kChunk));
  std::vector<unsigned char> cipher(compressed.size() + 16);
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = s.dir.Write("floor.bin", FileBytes(seed++));
    state.ResumeTiming();
    FILE* in = std::fopen(path.c_str(), "rb");
    size_t got;
    while ((got = std::fread(chunk.data(), 1, kChunk, in)) > 0) {
      uLongf clen = static_cast<uLongf>(compressed.size());
      compress(compressed.data(), &clen, reinterpret_cast<const Bytef*>(chunk.data()), got);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n1 = 0, n2 = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
      EVP_EncryptUpdate(ctx, cipher.data(), &n1, compressed.data(), static_cast<int>(clen));
      EVP_EncryptFinal_ex(ctx, cipher.data() + n1, &n2);
      EVP_CIPHER_CTX_free(ctx);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, cipher.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(n1 + n2));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_perform(curl);
    }
    std::fclose(in);
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_Upload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
