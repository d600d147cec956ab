// A message digest context of OpenSSL's EVP interface that frees itself, and the one place
// where a failed digest call is noticed.
//
// A provider set may refuse an algorithm (a FIPS configuration refuses MD5; one without the
// default provider refuses SHA-1 as well). Such a refusal is no fault of the data: a caller
// that would otherwise read "could not hash this entry" as "this entry is damaged" asks a
// DigestFailureWatch whether a digest call failed on its thread meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include "util/openssl_error_scope.h"

namespace nimbix {

// Digest calls that failed on the calling thread since it started.
inline uint64_t& DigestFailuresOnThisThread() {
  static thread_local uint64_t failures = 0;
  return failures;
}

// True once a digest call has failed on this thread after the watch was made.
class DigestFailureWatch {
 public:
  DigestFailureWatch() : start_(DigestFailuresOnThisThread()) {}
  bool failed() const { return DigestFailuresOnThisThread() != start_; }

 private:
  uint64_t start_;
};

class EvpDigest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(md != nullptr ? EVP_MD_CTX_new() : nullptr) {
    if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (ctx_ == nullptr) Fail();
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  // False when the context could not be set up, or a call on it failed; Update and Final
  // then fail too.
  bool ok() const { return ctx_ != nullptr; }
  [[nodiscard]] bool Update(const void* data, size_t n) {
    if (ctx_ == nullptr) return false;
    if (n == 0 || EVP_DigestUpdate(ctx_, data, n) == 1) return true;
    Drop();
    return false;
  }
  // Writes the digest (20 bytes for SHA-1, 16 for MD5) and ends the context. Nothing is
  // written when it fails.
  [[nodiscard]] bool Final(unsigned char* out) {
    if (ctx_ == nullptr) return false;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool done = EVP_DigestFinal_ex(ctx_, value, &length) == 1;
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    if (!done) {
      Fail();
      return false;
    }
    std::memcpy(out, value, length);
    return true;
  }

 private:
  static void Fail() { ++DigestFailuresOnThisThread(); }
  void Drop() {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    Fail();
  }

  // A refusal pushes errors; they are the library's, not the host's.
  OpenSslErrorScope errors_;
  EVP_MD_CTX* ctx_;
};

}  // namespace nimbix
