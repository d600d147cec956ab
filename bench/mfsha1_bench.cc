// MF SHA-1 with fingerprint of a large generated APK (20,000 entries plus a payload entry of
// 100 MB or 1 GB), from a path and from memory, each beside its floor: minizip opening the
// same archive, walking its central directory and inflating and SHA-1-hashing only the
// META-INF entries, the least work the job needs. The payload is never read by either, so the
// times must not grow with it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "mfsha1/mf_sha1.h"

namespace {

// Builds one signed archive per payload size, keeps it both as a file and as a string, and times
// four passes over it. Apk() creates an archive the first time a benchmark asks for its size, and
// later benchmarks of that size share it. That call stands before each timed loop, so generation
// is not measured. The two floor benchmarks share FloorWalk and differ in how minizip gets its
// bytes: from the path, or through the Floor callbacks reading the string.
constexpr int kSmallEntries = 20000;

// Returns the raw digest, not hex. It may hold zero bytes, so the string is built from the length
// OpenSSL reports, 20 for SHA-1.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminating
  // zero. A 20-byte SHA-1 needs 4 * (22 / 3) + 1 = 29 bytes; the call returns 28, and the resize
  // below drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A detached PKCS#7 signature over content by a fresh RSA key and self-signed certificate.
std::string SignatureBlock(const std::string& content) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. Signing comes last because
  // the signature covers every field set before it.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // The BIO reads content in place, so content must outlive it.
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // Detached leaves the content out of the block; binary stops OpenSSL from translating line ends,
  // so the signature covers the exact bytes stored as CERT.SF.
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, data, PKCS7_DETACHED | PKCS7_BINARY);
  unsigned char* der = nullptr;
  // With a null der, i2d_PKCS7 allocates the buffer itself, hence the OPENSSL_free after the copy.
  int n = i2d_PKCS7(p7, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

void AddEntry(zipFile zip, const std::string& name, const std::string& data, bool stored) {
  zip_fileinfo info{};
  zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                        stored ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0);
  // minizip takes an unsigned length, so data goes in pieces of at most 256 MiB: 1,000,000,000
  // bytes make three full pieces and one of 194,693,632. Empty data writes nothing and leaves an
  // empty entry.
  for (size_t at = 0; at < data.size(); at += size_t{1} << 28) {
    size_t n = std::min(data.size() - at, size_t{1} << 28);
    zipWriteInFileInZip(zip, data.data() + at, static_cast<unsigned>(n));
  }
  zipCloseFileInZip(zip);
}

// The generated APK of one payload size, written once into a temporary folder; with
// NIMBIX_BENCH_KEEP_APK=FOLDER it is written as FOLDER/big-<MB>.apk and kept, for the
// whole-process comparison (bench/apk_info_bench.sh).
struct BigApk {
  std::string folder;
  std::string path;
  std::string bytes;  // the same archive in memory
  bool keep = false;

  explicit BigApk(size_t payload_bytes) {
    const char* keep_in = std::getenv("NIMBIX_BENCH_KEEP_APK");
    // A variable that is set but empty counts as unset.
    if (keep_in != nullptr && *keep_in != '\0') {
      keep = true;
      folder = keep_in;
      path = folder + "/big-" + std::to_string(payload_bytes / 1000000) + ".apk";
    } else {
      // mkdtemp replaces the X characters in place, so it needs a writable string.
      std::string folder_template =
          (std::filesystem::temp_directory_path() / "nimbix-mfsha1-bench-XXXXXX").string();
      folder = mkdtemp(&folder_template[0]);
      path = folder + "/big.apk";
    }
    // This order is used for both the manifest sections and the zip entries. The payload stays out
    // of the list and is handled by itself.
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("AndroidManifest.xml",
                       std::string("\x03\x00\x08\x00", 4) + std::string(3000, 'm'));
    files.emplace_back("classes.dex", "dex\n035" + std::string(200000, 'c'));
    // The fixed seed gives the same entry contents on every run; only the signature block differs,
    // as its key is new.
    std::mt19937 random(7);
    for (int i = 0; i < kSmallEntries; ++i) {
      char name[64];
      std::snprintf(name, sizeof(name), "res/drawable-xhdpi/icon_%05d.png", i);
      std::string data(200, '\0');
      // Values 0 to 15 carry four random bits per byte, so deflate has something to gain.
      for (char& c : data) c = static_cast<char>(random() % 16);
      files.emplace_back(name, data);
    }
    // The payload: incompressible bytes, stored, as large media or native libraries are.
    std::string block(1 << 20, '\0');
    // One random MiB is repeated to fill the payload. Deflate looks back only 32 KiB, so the
    // repeats would not make it compressible.
    for (char& c : block) c = static_cast<char>(random());
    std::string payload;
    payload.reserve(payload_bytes);
    // The last block is cut to fit: 100,000,000 bytes are 95 whole blocks and 385,280 bytes.
    while (payload.size() < payload_bytes) {
      payload.append(block, 0, std::min(block.size(), payload_bytes - payload.size()));
    }

    std::string manifest = "Manifest-Version: 1.0\r\nCreated-By: bench\r\n\r\n";
    for (const auto& [name, data] : files) {
      manifest +=
          "Name: " + name + "\r\nSHA1-Digest: " + Base64(Digest(EVP_sha1(), data)) + "\r\n\r\n";
    }
    manifest += "Name: assets/payload.bin\r\nSHA1-Digest: " + Base64(Digest(EVP_sha1(), payload)) +
                "\r\n\r\n";
    // This digest covers the whole manifest text, so the manifest must be complete by now.
    std::string sf =
        "Signature-Version: 1.0\r\nSHA1-Digest-Manifest: " + Base64(Digest(EVP_sha1(), manifest)) +
        "\r\n\r\n";

    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // The META-INF entries are added last, so a walk passes the 20,003 other entries before it
    // meets them.
    for (const auto& [name, data] : files) AddEntry(zip, name, data, false);
    AddEntry(zip, "assets/payload.bin", payload, true);
    AddEntry(zip, "META-INF/MANIFEST.MF", manifest, false);
    AddEntry(zip, "META-INF/CERT.SF", sf, false);
    AddEntry(zip, "META-INF/CERT.RSA", SignatureBlock(sf), false);
    // Closing writes the central directory, so it must come before the file is read back.
    zipClose(zip, nullptr);
    // Gives the payload's memory back before the archive is loaded as a second large block.
    payload.clear();
    payload.shrink_to_fit();

    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  ~BigApk() {
    if (keep) return;
    // rmdir removes only an empty folder, so the file goes first.
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }
};

const BigApk& Apk(int64_t megabytes) {
  // The static map destroys its archives at process exit, which removes the temporary files. Each
  // archive lives behind a pointer, so returned references stay valid as the map grows.
  static std::map<int64_t, std::unique_ptr<BigApk>> apks;
  auto& apk = apks[megabytes];
  if (!apk) apk = std::make_unique<BigApk>(static_cast<size_t>(megabytes) * 1000 * 1000);
  return *apk;
}

// ---- the floor: minizip directly ----------------------------------------------------------

struct MemFile {
  // Borrowed from the BigApk; FloorClose frees only this small struct.
  const std::string* bytes;
  uint64_t position;
};
// minizip hands the path argument through untouched, so here the name is really a pointer to the
// archive string.
voidpf ZCALLBACK FloorOpen(voidpf, const void* name, int) {
  return new MemFile{static_cast<const std::string*>(name), 0};
}
uLong ZCALLBACK FloorRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  // Testing for the end first keeps the subtraction below from wrapping when a seek went past it.
  // With 10 bytes left, a request for 65536 returns 10.
  if (f->position >= f->bytes->size()) return 0;
  uLong n = std::min<uint64_t>(size, f->bytes->size() - f->position);
  std::memcpy(buf, f->bytes->data() + f->position, n);
  f->position += n;
  return n;
}
uLong ZCALLBACK FloorWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T ZCALLBACK FloorTell(voidpf, voidpf stream) {
  return static_cast<MemFile*>(stream)->position;
}
long ZCALLBACK FloorSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? f->position
                                                     : f->bytes->size();
  f->position = base + offset;
  return 0;
}
int ZCALLBACK FloorClose(voidpf, voidpf stream) {
  delete static_cast<MemFile*>(stream);
  return 0;
}
int ZCALLBACK FloorError(voidpf, voidpf) {
  return 0;
}

// Walks the central directory and SHA-1-hashes the inflated META-INF entries.
size_t FloorWalk(unzFile zip) {
  size_t hashed = 0;
  char name[257];
  unsigned char buffer[65536];
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, 256, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    // Entries outside META-INF are skipped before being opened, so their data is never read. Only
    // nine characters are compared, so a name cut at 256 still sorts correctly.
    if (strncasecmp(name, "META-INF/", 9) != 0) continue;
    if (unzOpenCurrentFile(zip) != UNZ_OK) continue;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    int n;
    // Zero marks the end of the entry and a negative value an error; both end the loop.
    while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0) {
      EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n));
    }
    unsigned char digest[20];
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    EVP_MD_CTX_free(ctx);
    unzCloseCurrentFile(zip);
    ++hashed;
  }
  // Three for a generated archive: the manifest, CERT.SF and CERT.RSA.
  return hashed;
}

void BM_FloorPath(benchmark::State& state) {
  const BigApk& apk = Apk(state.range(0));
  for (auto _ : state) {
    unzFile zip = unzOpen64(apk.path.c_str());
    benchmark::DoNotOptimize(FloorWalk(zip));
    unzClose(zip);
  }
}

void BM_FloorMemory(benchmark::State& state) {
  const BigApk& apk = Apk(state.range(0));
  // The order is fixed by minizip's struct; the last member is the opaque pointer, which the
  // callbacks ignore.
  zlib_filefunc64_def table{FloorOpen, FloorRead,  FloorWrite, FloorTell,
                            FloorSeek, FloorClose, FloorError, nullptr};
  for (auto _ : state) {
    unzFile zip = unzOpen2_64(&apk.bytes, &table);
    benchmark::DoNotOptimize(FloorWalk(zip));
    unzClose(zip);
  }
}

void BM_MfSha1Path(benchmark::State& state) {
  const BigApk& apk = Apk(state.range(0));
  // Widens byte by byte, which keeps the text the same for an ASCII path.
  std::u16string path(apk.path.begin(), apk.path.end());
  for (auto _ : state) {
    uint8_t value[20];
    std::vector<uint8_t> fingerprint;
    if (!nimbix::CalcFileMfSha1AndFingerprintW(path.c_str(), value, &fingerprint) ||
        fingerprint.size() != 16) {
      // An error recorded here also makes the benchmark main exit with 1.
      state.SkipWithError("the pass failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_MfSha1Memory(benchmark::State& state) {
  const BigApk& apk = Apk(state.range(0));
  for (auto _ : state) {
    uint8_t value[20];
    std::vector<uint8_t> fingerprint;
    // The size is passed as int32_t; the largest archive, a little over 1,000,000,000 bytes, stays
    // below the limit of 2,147,483,647.
    if (!nimbix::CalcBufferMfSha1AndFingerprint(
            apk.bytes.data(), static_cast<int32_t>(apk.bytes.size()), value, &fingerprint) ||
        fingerprint.size() != 16) {
      state.SkipWithError("the pass failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

// The fastest repetition is the least disturbed one on a shared machine.
double Fastest(const std::vector<double>& v) {
  // Needs at least one value, since it dereferences the result.
  return *std::min_element(v.begin(), v.end());
}

// Payload sizes in MB; run with --benchmark_repetitions=N to get the min/median rows.
#define NIMBIX_MFSHA1_BENCH(fn)       \
  BENCHMARK(fn)                       \
      ->Arg(100)                      \
      ->Arg(1000)                     \
      ->Unit(benchmark::kMillisecond) \
      ->ComputeStatistics("min", Fastest)
// Each floor is registered just before the pass it is compared with, so their rows appear
// together.
NIMBIX_MFSHA1_BENCH(BM_FloorPath);
NIMBIX_MFSHA1_BENCH(BM_MfSha1Path);
NIMBIX_MFSHA1_BENCH(BM_FloorMemory);
NIMBIX_MFSHA1_BENCH(BM_MfSha1Memory);

}  // namespace
