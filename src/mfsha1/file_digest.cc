/*
 * Hashes content through EvpDigest, either a file read piece by piece or a block already in
 * memory. Both functions finish their digests into local arrays and assign the caller's vectors
 * only after every requested digest succeeded, so a refused algorithm leaves no half-written
 * result. The assignment replaces whatever the vectors held.
 */
#include "mfsha1/file_digest.h"

#include <cstdio>
#include <memory>
#include <string>

#include "mfsha1/evp_digest.h"
#include "platform/file.h"
#include "platform/text.h"
#include "util/openssl_error_scope.h"

namespace nimbix {
namespace {

constexpr size_t kFilePiece = 2048;

// unique_ptr calls this only for a non-null pointer, so fclose never sees a failed open.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool CalcFileSha1AndMd5(const char* path, std::vector<uint8_t>* sha1, std::vector<uint8_t>* md5) {
  if (path == nullptr || (sha1 == nullptr && md5 == nullptr)) return false;
  OpenSslErrorScope errors;
  // The UTF-8 path is converted strictly, so a malformed one opens nothing.
  std::u16string wide;
  if (!platform::Utf8ToUtf16(path, &wide)) return false;
  std::unique_ptr<std::FILE, FileCloser> file(platform::OpenFileW(wide.c_str(), "rb"));
  if (file == nullptr) return false;
  std::unique_ptr<EvpDigest> sha1_digest;
  std::unique_ptr<EvpDigest> md5_digest;
  if (sha1 != nullptr) sha1_digest = std::make_unique<EvpDigest>(EVP_sha1());
  if (md5 != nullptr) md5_digest = std::make_unique<EvpDigest>(EVP_md5());
  // A digest that OpenSSL refuses fails the call, outputs untouched: zeros would pass for the
  // digest of some file.
  bool hashed = (!sha1_digest || sha1_digest->ok()) && (!md5_digest || md5_digest->ok());
  unsigned char piece[kFilePiece];
  // A 5000-byte file arrives as 2048, 2048 and 904 bytes, and the short read sets the end flag. A
  // 4096-byte file takes a third read that returns 0, which Update accepts without touching its
  // digest.
  while (hashed && !std::feof(file.get()) && !std::ferror(file.get())) {
    size_t count = std::fread(piece, 1, sizeof(piece), file.get());
    if (sha1_digest) hashed = sha1_digest->Update(piece, count) && hashed;
    if (md5_digest) hashed = md5_digest->Update(piece, count) && hashed;
  }
  // Asked before reset() closes the file, as the stream's flags are gone afterwards.
  bool read_error = std::ferror(file.get()) != 0;
  file.reset();
  unsigned char sha1_value[EVP_MAX_MD_SIZE] = {};
  unsigned char md5_value[EVP_MAX_MD_SIZE] = {};
  if (sha1_digest) hashed = hashed && sha1_digest->Final(sha1_value);
  if (md5_digest) hashed = hashed && md5_digest->Final(md5_value);
  if (!hashed) return false;
  if (sha1_digest) sha1->assign(sha1_value, sha1_value + 20);
  if (md5_digest) md5->assign(md5_value, md5_value + 16);
  // After a read error the outputs hold digests of the bytes before it; only the return value
  // tells.
  return !read_error;
}

bool CalcBufferSha1AndMd5(const void* data, uint32_t length, std::vector<uint8_t>* sha1,
                          std::vector<uint8_t>* md5, const uint8_t* custom_sha1) {
  if (sha1 == nullptr && md5 == nullptr) return false;
  if (custom_sha1 == nullptr && (data == nullptr || length == 0)) return false;
  OpenSslErrorScope errors;
  // A null block gets this far only with custom_sha1; counting it as 0 bytes keeps a nonzero
  // length from being read through the null pointer.
  size_t usable = data != nullptr ? length : 0;
  // Both digests are taken before either output is written, so a refused one leaves both
  // untouched.
  unsigned char md5_value[EVP_MAX_MD_SIZE] = {};
  if (md5 != nullptr) {
    EvpDigest digest(EVP_md5());
    if (!digest.Update(data, usable) || !digest.Final(md5_value)) return false;
  }
  unsigned char sha1_value[EVP_MAX_MD_SIZE] = {};
  const bool hash_sha1 = sha1 != nullptr && custom_sha1 == nullptr;
  if (hash_sha1) {
    EvpDigest digest(EVP_sha1());
    if (!digest.Update(data, usable) || !digest.Final(sha1_value)) return false;
  }
  if (md5 != nullptr) md5->assign(md5_value, md5_value + 16);
  if (sha1 != nullptr) {
    // custom_sha1 must point to at least 20 readable bytes.
    const uint8_t* value = hash_sha1 ? sha1_value : custom_sha1;
    sha1->assign(value, value + 20);
  }
  return true;
}

}  // namespace nimbix
