// AES-128-ECB with PKCS#7 padding through OpenSSL's EVP interface: the primitive under the
// packet cipher. Works on plain byte ranges so that the packet code can encipher straight
// into its output and size every buffer exactly.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbix {

constexpr size_t kAesBlockSize = 16;
constexpr size_t kAesKeySize = 16;

// Ciphertext length for n plain bytes: the next multiple of 16 above n (a whole block of
// padding when n already is one).
inline size_t CipherLength(size_t n) {
  return (n / kAesBlockSize + 1) * kAesBlockSize;
}

// Enciphers n bytes at in into CipherLength(n) bytes at out. False when OpenSSL fails.
[[nodiscard]] bool AesEcbEncrypt(const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out);

// Deciphering in two steps: Open checks the length (a positive multiple of 16) and the padding
// of the last block, after which plain_length() is known; Read then writes the plain bytes.
class AesEcbDecryption {
 public:
  [[nodiscard]] bool Open(const uint8_t* key, const uint8_t* in, size_t n);
  size_t plain_length() const { return body_length_ + tail_length_; }
  // Writes plain_length() bytes at out. False when OpenSSL fails.
  [[nodiscard]] bool Read(uint8_t* out) const;

 private:
  const uint8_t* key_ = nullptr;
  const uint8_t* in_ = nullptr;
  size_t body_length_ = 0;  // whole blocks before the padded last one
  uint8_t tail_[kAesBlockSize] = {};
  size_t tail_length_ = 0;
};

// Encipherment in pieces, for streams.
class AesEcbStream {
 public:
  // False when OpenSSL cannot set up the cipher.
  [[nodiscard]] bool Start(const uint8_t* key);
  // Enciphers n bytes (n <= INT_MAX - 16) into out, which has room for n + 16 bytes; *written
  // receives the bytes produced.
  [[nodiscard]] bool Update(const uint8_t* in, size_t n, uint8_t* out, size_t* written);
  // Writes the last, padded block (16 bytes) to out.
  [[nodiscard]] bool Finish(uint8_t* out, size_t* written);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace nimbix
