// A message digest context of OpenSSL's EVP interface that frees itself.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

namespace nimbix {

class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  // False when the context could not be set up; Update and Final then fail too.
  bool ok() const { return ctx_ != nullptr; }
  bool Update(const void* data, size_t n) {
    return ctx_ != nullptr && (n == 0 || EVP_DigestUpdate(ctx_, data, n) == 1);
  }
  // Writes the digest (20 bytes for SHA-1, 16 for MD5) and ends the context.
  bool Final(unsigned char* out) {
    bool done = ctx_ != nullptr && EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    return done;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace nimbix
