/*
 * Turns a payload into a compressed, enciphered body and back. Sealing compresses into a temporary
 * block and enciphers from there into the packet, behind the space the caller fills with its
 * header afterwards. Opening learns the plain length first, then reads the plain data either
 * straight into the result or into a temporary block that is expanded.
 */
#include "vproto/packet_body.h"

#include <memory>
#include <new>

#include "vproto/aes_ecb.h"
#include "vproto/compression.h"

namespace nimbix {

bool SealBody(const uint8_t* payload, uint32_t len, const SessionKey& key, size_t header_length,
              CSimpleBuffer* out) {
  if (key.cipher_type != kCipherAes128Ecb) return false;
  const size_t room = CompressCapacity(len) + 4;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[room]);
  if (!block) return false;
  size_t block_length = 0;
  if (!CompressInto(payload, len, block.get(), room, &block_length)) return false;
  // The ciphertext goes straight behind the header: no copy of the body is made.
  const size_t total = header_length + CipherLength(block_length);
  // Alloc is given a 32-bit size, so the cast would cut a larger total and the buffer would be too
  // small.
  if (total > UINT32_MAX) return false;
  uint8_t* packet = out->Alloc(static_cast<uint32_t>(total), 0);
  if (packet == nullptr) return false;
  if (!AesEcbEncrypt(key.key, block.get(), block_length, packet + header_length)) {
    out->Free();
    return false;
  }
  return true;
}

bool OpenBody(const uint8_t* body, size_t n, const SessionKey& key, bool compressed,
              std::vector<uint8_t>* out) {
  if (key.cipher_type != kCipherAes128Ecb) return false;
  AesEcbDecryption decryption;
  if (!decryption.Open(key.key, body, n)) return false;
  const size_t plain = decryption.plain_length();
  try {
    if (!compressed) {
      // The extra zeroed byte becomes the one that ends the data.
      out->assign(plain + 1, 0);
      return decryption.Read(out->data());
    }
    std::unique_ptr<uint8_t[]> block(new uint8_t[plain]);
    if (!decryption.Read(block.get())) return false;
    return ExpandBlock(block.get(), plain, out) == 1;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace nimbix
