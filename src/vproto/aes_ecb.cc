#include "vproto/aes_ecb.h"

#include <climits>
#include <cstring>

#include "util/openssl_error_scope.h"

namespace nimbix {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP counts in int; larger ranges go through in pieces of whole blocks.
constexpr size_t kPiece = size_t{1} << 30;

CipherCtx NewCtx(const uint8_t* key, bool encrypt, bool padding) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) {
    ctx.reset();
  }
  return ctx;
}

// Runs the cipher over n bytes in pieces; *written receives the bytes produced.
[[nodiscard]] bool UpdateAll(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out,
                             size_t* written) {
  size_t total = 0;
  while (n > 0) {
    size_t piece = n < kPiece ? n : kPiece;
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out + total, &produced, in, static_cast<int>(piece)) != 1) {
      return false;
    }
    total += static_cast<size_t>(produced);
    in += piece;
    n -= piece;
  }
  *written = total;
  return true;
}

}  // namespace

bool AesEcbEncrypt(const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out) {
  OpenSslErrorScope errors;
  CipherCtx ctx = NewCtx(key, true, true);
  if (!ctx) return false;
  size_t written = 0;
  if (!UpdateAll(ctx.get(), in, n, out, &written)) return false;
  int last = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &last) != 1) return false;
  return written + static_cast<size_t>(last) == CipherLength(n);
}

bool AesEcbDecryption::Open(const uint8_t* key, const uint8_t* in, size_t n) {
  OpenSslErrorScope errors;
  body_length_ = tail_length_ = 0;
  if (n == 0 || n % kAesBlockSize != 0) return false;
  CipherCtx ctx = NewCtx(key, false, true);
  if (!ctx) return false;
  // ECB blocks stand alone, so the padded last block can be checked before anything else.
  const uint8_t* last = in + n - kAesBlockSize;
  int held = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), tail_, &held, last, static_cast<int>(kAesBlockSize)) != 1 ||
      held != 0 || EVP_CipherFinal_ex(ctx.get(), tail_, &tail) != 1) {
    return false;
  }
  key_ = key;
  in_ = in;
  body_length_ = n - kAesBlockSize;
  tail_length_ = static_cast<size_t>(tail);
  return true;
}

bool AesEcbDecryption::Read(uint8_t* out) const {
  OpenSslErrorScope errors;
  if (key_ == nullptr) return false;
  if (body_length_ > 0) {
    CipherCtx ctx = NewCtx(key_, false, false);
    if (!ctx) return false;
    size_t written = 0;
    if (!UpdateAll(ctx.get(), in_, body_length_, out, &written) || written != body_length_) {
      return false;
    }
  }
  if (tail_length_ > 0) std::memcpy(out + body_length_, tail_, tail_length_);
  return true;
}

bool AesEcbStream::Start(const uint8_t* key) {
  OpenSslErrorScope errors;
  ctx_.reset(NewCtx(key, true, true).release());
  return ctx_ != nullptr;
}

bool AesEcbStream::Update(const uint8_t* in, size_t n, uint8_t* out, size_t* written) {
  OpenSslErrorScope errors;
  if (!ctx_ || n > INT_MAX - kAesBlockSize) return false;
  int produced = 0;
  if (EVP_CipherUpdate(ctx_.get(), out, &produced, in, static_cast<int>(n)) != 1) return false;
  *written = static_cast<size_t>(produced);
  return true;
}

bool AesEcbStream::Finish(uint8_t* out, size_t* written) {
  OpenSslErrorScope errors;
  if (!ctx_) return false;
  int produced = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), out, &produced) != 1) return false;
  *written = static_cast<size_t>(produced);
  return true;
}

}  // namespace nimbix
