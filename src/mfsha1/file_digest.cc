#include "mfsha1/file_digest.h"

#include <cstdio>
#include <memory>
#include <string>

#include "mfsha1/evp_digest.h"
#include "mfsha1/openssl_error_scope.h"
#include "platform/file.h"
#include "platform/text.h"

namespace nimbix {
namespace {

constexpr size_t kFilePiece = 2048;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void Finish(EvpDigest* digest, size_t length, std::vector<uint8_t>* out) {
  unsigned char value[EVP_MAX_MD_SIZE] = {};
  digest->Final(value);
  out->assign(value, value + length);
}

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
  unsigned char piece[kFilePiece];
  while (!std::feof(file.get()) && !std::ferror(file.get())) {
    size_t count = std::fread(piece, 1, sizeof(piece), file.get());
    if (sha1_digest) sha1_digest->Update(piece, count);
    if (md5_digest) md5_digest->Update(piece, count);
  }
  bool read_error = std::ferror(file.get()) != 0;
  file.reset();
  if (sha1_digest) Finish(sha1_digest.get(), 20, sha1);
  if (md5_digest) Finish(md5_digest.get(), 16, md5);
  return !read_error;
}

bool CalcBufferSha1AndMd5(const void* data, uint32_t length, std::vector<uint8_t>* sha1,
                          std::vector<uint8_t>* md5, const uint8_t* custom_sha1) {
  if (sha1 == nullptr && md5 == nullptr) return false;
  if (custom_sha1 == nullptr && (data == nullptr || length == 0)) return false;
  OpenSslErrorScope errors;
  size_t usable = data != nullptr ? length : 0;
  if (md5 != nullptr) {
    EvpDigest digest(EVP_md5());
    digest.Update(data, usable);
    Finish(&digest, 16, md5);
  }
  if (sha1 != nullptr) {
    if (custom_sha1 != nullptr) {
      sha1->assign(custom_sha1, custom_sha1 + 20);
    } else {
      EvpDigest digest(EVP_sha1());
      digest.Update(data, usable);
      Finish(&digest, 20, sha1);
    }
  }
  return true;
}

}  // namespace nimbix
