/*
 * Enciphers and deciphers under a session key, checking the cipher type before anything else. The
 * two buffer functions free their output before reading their input, so the two must be different
 * buffers. The two stream writers start an AesEcbStream, feed it pieces in order and finish it
 * once. The stream carries partial blocks from piece to piece, so the piece size leaves no trace
 * in the output.
 */
#include "vproto/cipher.h"

#include <cstdint>
#include <memory>
#include <new>

#include "vproto/aes_ecb.h"
#include "vproto/crc32.h"

namespace nimbix {

int EncipherBuffer(const SessionKey& key, const CSimpleBuffer& plain, CSimpleBuffer* out) {
  if (key.cipher_type != kCipherAes128Ecb) return 0;
  out->Free();
  const size_t length = CipherLength(plain.size());
  // With a 64-bit size_t, a plain size of 0xFFFFFFF0 or more rounds up to 2^32, which the cast
  // below would turn into 0.
  if (length > UINT32_MAX) return 0;
  uint8_t* block = out->Alloc(static_cast<uint32_t>(length), 0);
  if (block == nullptr) return 0;
  if (!AesEcbEncrypt(key.key, plain.data(), plain.size(), block)) {
    out->Free();
    return 0;
  }
  return 1;
}

int DecipherBuffer(const SessionKey& key, const CSimpleBuffer& cipher, CSimpleBuffer* out) {
  if (key.cipher_type != kCipherAes128Ecb) return 0;
  out->Free();
  AesEcbDecryption decryption;
  if (!decryption.Open(key.key, cipher.data(), cipher.size())) return 0;
  // A cipher text of one block that is all padding gives length 0, and Alloc still returns a block
  // for it.
  uint8_t* block = out->Alloc(static_cast<uint32_t>(decryption.plain_length()), 0);
  if (block == nullptr) return 0;
  if (!decryption.Read(block)) {
    out->Free();
    return 0;
  }
  return 1;
}

bool EncipherFileStream(const SessionKey& key, std::FILE* in, std::FILE* out, uint32_t* crc) {
  if (key.cipher_type != kCipherAes128Ecb) return false;
  constexpr size_t kReadSize = 1024;
  // One update can produce up to 1024 + 16 = 1040 bytes.
  constexpr size_t kWriteSize = 1088;
  std::unique_ptr<uint8_t[]> read_buffer(new (std::nothrow) uint8_t[kReadSize]);
  std::unique_ptr<uint8_t[]> write_buffer(new (std::nothrow) uint8_t[kWriteSize]);
  if (!read_buffer || !write_buffer) return false;
  AesEcbStream stream;
  if (!stream.Start(key.key)) return false;
  uint32_t running = 0xFFFFFFFFu;
  if (crc != nullptr) *crc = running;
  for (;;) {
    // A count of 0 means either end of input or an error, and only the end may lead to the padded
    // last block.
    const size_t got = std::fread(read_buffer.get(), 1, kReadSize, in);
    size_t produced = 0;
    bool last = false;
    if (got > 0) {
      running = Crc32Update(running, read_buffer.get(), got);
      if (crc != nullptr) *crc = running;
      if (!stream.Update(read_buffer.get(), got, write_buffer.get(), &produced)) return false;
    } else if (std::ferror(in)) {
      return false;
    } else {
      // An empty input ends here with ~0xFFFFFFFF, a checksum of 0.
      running = ~running;
      if (crc != nullptr) *crc = running;
      if (!stream.Finish(write_buffer.get(), &produced)) return false;
      last = true;
    }
    if (produced > 0 && std::fwrite(write_buffer.get(), 1, produced, out) != produced) {
      return false;
    }
    if (last) return true;
  }
}

bool EncipherBytesToStream(const SessionKey& key, const uint8_t* data, size_t n, std::FILE* out) {
  if (key.cipher_type != kCipherAes128Ecb || (data == nullptr && n > 0)) return false;
  // Enciphered in pieces, so that only one piece of cipher text is held beside the plain.
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<uint8_t[]> write_buffer(new (std::nothrow) uint8_t[kPiece + 16]);
  if (!write_buffer) return false;
  AesEcbStream stream;
  if (!stream.Start(key.key)) return false;
  // For n = 100000 the pieces are 65536 and 34464 bytes; Finish then adds 16 of padding, 100016 in
  // all. For n = 0 only Finish writes.
  for (size_t done = 0; done < n;) {
    const size_t piece = n - done < kPiece ? n - done : kPiece;
    size_t produced = 0;
    if (!stream.Update(data + done, piece, write_buffer.get(), &produced)) return false;
    if (produced > 0 && std::fwrite(write_buffer.get(), 1, produced, out) != produced) {
      return false;
    }
    done += piece;
  }
  size_t produced = 0;
  return stream.Finish(write_buffer.get(), &produced) &&
         std::fwrite(write_buffer.get(), 1, produced, out) == produced;
}

}  // namespace nimbix
