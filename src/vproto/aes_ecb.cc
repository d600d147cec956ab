#include "vproto/aes_ecb.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "util/openssl_error_scope.h"

namespace nimbix {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP counts in int; larger ranges go through in pieces of whole blocks.
constexpr size_t kPiece = size_t{1} << 30;

// The cipher, fetched from the providers once for the process: EVP_aes_128_ecb() makes every
// initialisation look it up again. Never freed, so that a context freed late in a thread's or
// the process's end still holds a live cipher.
const EVP_CIPHER* Aes128Ecb() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_128_ecb();
}

// Sets ctx up for key; a context that already holds the cipher keeps it and only takes the
// new key, which spares building the provider's state again.
[[nodiscard]] bool InitCtx(EVP_CIPHER_CTX* ctx, const uint8_t* key, bool encrypt, bool padding) {
  const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr ? Aes128Ecb() : nullptr;
  return EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
}

CipherCtx NewCtx(const uint8_t* key, bool encrypt, bool padding) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx && !InitCtx(ctx.get(), key, encrypt, padding)) ctx.reset();
  return ctx;
}

// Contexts set up once and kept for reuse: building one per call cost a good part of a small
// exchange. They are lent out per operation from a shared list rather than kept per thread:
// under mingw a thread_local object's destructor may run after the thread's storage for it
// is gone, which freed contexts through stale pointers. The list holds at most kMaxIdle
// contexts (those of the busiest moment) and is emptied when the library goes away.
class CtxPool {
 public:
  CtxPool() {
    // OpenSSL's own exit clean-up, where it has one, must run after the list is emptied.
    OPENSSL_init_crypto(0, nullptr);
  }
  CtxPool(const CtxPool&) = delete;
  CtxPool& operator=(const CtxPool&) = delete;
  ~CtxPool() {
    for (EVP_CIPHER_CTX* ctx : idle_) EVP_CIPHER_CTX_free(ctx);
  }

  CipherCtx Take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        CipherCtx ctx(idle_.back());
        idle_.pop_back();
        return ctx;
      }
    }
    return CipherCtx(EVP_CIPHER_CTX_new());
  }

  void Give(CipherCtx ctx) {
    std::lock_guard<std::mutex> hold(lock_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(ctx.release());  // room reserved: does not throw
    }
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex lock_;
  std::vector<EVP_CIPHER_CTX*> idle_ = Reserved();
  static std::vector<EVP_CIPHER_CTX*> Reserved() {
    std::vector<EVP_CIPHER_CTX*> v;
    v.reserve(kMaxIdle);
    return v;
  }
};

CtxPool& Pool() {
  static CtxPool pool;
  return pool;
}

// A context lent for one whole operation, set up for key; it goes back to the list when the
// operation ends well and is dropped after a failure.
class LentCtx {
 public:
  LentCtx(const uint8_t* key, bool encrypt, bool padding) : ctx_(Pool().Take()) {
    if (ctx_ && !InitCtx(ctx_.get(), key, encrypt, padding)) ctx_.reset();
  }
  LentCtx(const LentCtx&) = delete;
  LentCtx& operator=(const LentCtx&) = delete;
  ~LentCtx() {
    if (ctx_ && ok_) Pool().Give(std::move(ctx_));
  }
  EVP_CIPHER_CTX* get() const { return ctx_.get(); }
  // Marks the operation as ended well.
  bool Done(bool ok) {
    ok_ = ok;
    return ok;
  }

 private:
  CipherCtx ctx_;
  bool ok_ = false;
};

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
  LentCtx lent(key, true, true);
  EVP_CIPHER_CTX* ctx = lent.get();
  if (ctx == nullptr) return false;
  size_t written = 0;
  if (!UpdateAll(ctx, in, n, out, &written)) return false;
  int last = 0;
  if (EVP_CipherFinal_ex(ctx, out + written, &last) != 1) return false;
  return lent.Done(written + static_cast<size_t>(last) == CipherLength(n));
}

bool AesEcbDecryption::Open(const uint8_t* key, const uint8_t* in, size_t n) {
  OpenSslErrorScope errors;
  body_length_ = tail_length_ = 0;
  if (n == 0 || n % kAesBlockSize != 0) return false;
  LentCtx lent(key, false, true);
  EVP_CIPHER_CTX* ctx = lent.get();
  if (ctx == nullptr) return false;
  // ECB blocks stand alone, so the padded last block can be checked before anything else.
  const uint8_t* last = in + n - kAesBlockSize;
  int held = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx, tail_, &held, last, static_cast<int>(kAesBlockSize)) != 1 ||
      held != 0 || EVP_CipherFinal_ex(ctx, tail_, &tail) != 1) {
    return false;
  }
  key_ = key;
  in_ = in;
  body_length_ = n - kAesBlockSize;
  tail_length_ = static_cast<size_t>(tail);
  return lent.Done(true);
}

bool AesEcbDecryption::Read(uint8_t* out) const {
  OpenSslErrorScope errors;
  if (key_ == nullptr) return false;
  if (body_length_ > 0) {
    LentCtx lent(key_, false, false);
    EVP_CIPHER_CTX* ctx = lent.get();
    if (ctx == nullptr) return false;
    size_t written = 0;
    if (!lent.Done(UpdateAll(ctx, in_, body_length_, out, &written) && written == body_length_)) {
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
