// Version-11 Pack + Unpack against its floor: one zlib deflate and one inflate stream, reset
// between calls, plus EVP AES-128-ECB encrypt and decrypt through one context and one cipher
// fetched beforehand, of the same bytes into buffers allocated beforehand.
// Ratio = PackUnpack / Floor at the same size (goal <= 1.1 from 64 KB up).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "vproto/v11.h"

namespace nimbix {
namespace {

// Message-like bytes: repeated field names and small numbers, mixed with random bytes.
std::vector<uint8_t> Payload(size_t n) {
  // The fixed seed gives both benchmarks the same bytes at a given size, so their times can be
  // divided by each other.
  std::mt19937 gen(42);
  static const char* const kWords[] = {"apk_sha1",  "verdict",     "mobile.info",
                                       "level",     "name",        "com.example.app",
                                       "signature", "\x08\x01\x12"};
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const char* word = kWords[gen() % 8];
    // Both inner loops test the size too, so the result has exactly n bytes even when a word or
    // its random tail is cut short.
    for (const char* p = word; *p != 0 && out.size() < n; ++p)
      out.push_back(static_cast<uint8_t>(*p));
    for (int i = 0; i < 3 && out.size() < n; ++i) out.push_back(static_cast<uint8_t>(gen()));
  }
  return out;
}

SessionKey BenchKey() {
  SessionKey key;
  key.key_id = 7;
  for (int i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(i * 3);
  return key;
}

void BM_PackUnpack(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(static_cast<size_t>(state.range(0)));
  const SessionKey key = BenchKey();
  V11 codec;
  for (auto _ : state) {
    // Both buffers are made anew in each iteration, so the time includes what they allocate, while
    // BM_Floor reuses its own.
    CSimpleBuffer packet;
    std::vector<uint8_t> out;
    int new_key = 0;
    if (!codec.Pack(payload.data(), static_cast<uint32_t>(payload.size()), key, &packet) ||
        !codec.Unpack(packet, &out, key, &new_key)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("pack/unpack failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Floor(benchmark::State& state) {
  const std::vector<uint8_t> payload = Payload(static_cast<size_t>(state.range(0)));
  const SessionKey key = BenchKey();
  std::vector<uint8_t> compressed(compressBound(payload.size()));
  // Padding adds 1 to 16 bytes: 100 compressed bytes become 112, and 96 also become 112.
  std::vector<uint8_t> cipher(compressed.size() + 16);
  std::vector<uint8_t> plain(cipher.size() + 16);
  std::vector<uint8_t> expanded(payload.size() + 1);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  z_stream deflater{};
  z_stream inflater{};
  // A failure marked before the loop makes it run no iterations, so a null context is not used.
  // The streams start zeroed, so the End calls below merely return an error for one that was not
  // set up.
  if (aes == nullptr || ctx == nullptr || deflateInit(&deflater, Z_DEFAULT_COMPRESSION) != Z_OK ||
      inflateInit(&inflater) != Z_OK) {
    state.SkipWithError("cannot set up zlib or OpenSSL");
  }
  for (auto _ : state) {
    deflater.next_in = const_cast<Bytef*>(payload.data());
    deflater.avail_in = static_cast<uInt>(payload.size());
    deflater.next_out = compressed.data();
    deflater.avail_out = static_cast<uInt>(compressed.size());
    bool ok = deflate(&deflater, Z_FINISH) == Z_STREAM_END;
    // The length has to be read here, since deflateReset sets total_out back to zero. The reset
    // stands left of && so that it runs after a failed deflate too.
    const size_t clen = deflater.total_out;
    ok = deflateReset(&deflater) == Z_OK && ok;
    int n = 0, f = 0;
    // Each iteration sets the key again, for encryption (1) and then decryption (0). ECB takes no
    // IV, hence the null.
    ok = ok && EVP_CipherInit_ex2(ctx, aes, key.key, nullptr, 1, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, cipher.data(), &n, compressed.data(), static_cast<int>(clen)) == 1 &&
         EVP_CipherFinal_ex(ctx, cipher.data() + n, &f) == 1;
    // Saved because the decryption below writes n and f again. With 100 compressed bytes,
    // encryption gives 96 + 16 = 112 and decryption 96 + 4 = 100.
    const int cipher_length = n + f;
    ok = ok && EVP_CipherInit_ex2(ctx, aes, key.key, nullptr, 0, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, plain.data(), &n, cipher.data(), cipher_length) == 1 &&
         EVP_CipherFinal_ex(ctx, plain.data() + n, &f) == 1;
    inflater.next_in = plain.data();
    inflater.avail_in = static_cast<uInt>(n + f);
    inflater.next_out = expanded.data();
    inflater.avail_out = static_cast<uInt>(expanded.size());
    // The size is compared before inflateReset clears total_out; && keeps inflate from running on
    // the output of a failed decryption.
    ok = ok && inflate(&inflater, Z_FINISH) == Z_STREAM_END && inflater.total_out == payload.size();
    ok = inflateReset(&inflater) == Z_OK && ok;
    if (!ok) {
      state.SkipWithError("floor failed");
      break;
    }
    benchmark::DoNotOptimize(expanded.data());
  }
  deflateEnd(&deflater);
  inflateEnd(&inflater);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_PackUnpack)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_Floor)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace nimbix
