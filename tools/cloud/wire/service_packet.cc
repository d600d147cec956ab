/*
 * Recovers the fresh key and plain payload from a client's key-exchange request, and builds the
 * packets sent in answer. Opening works from the outside in: header bytes, the box around the
 * fresh key, the cipher, optional expansion, then the CRC. A reply is sealed the other way round
 * under that same fresh key, while refusals are bare headers that need no key.
 */
#include "wire/service_packet.h"

#include <sodium.h>

#include "vproto/big_endian.h"
#include "vproto/key_exchange.h"
#include "vproto/v11.h"

namespace nimbix::cloud {

namespace {

// 16 bytes of MAC and the 16-byte key make 32; the sender's public key fills the other 32 of the
// 64-byte block.
constexpr size_t kBox = crypto_box_MACBYTES + 16;

uint8_t* At(std::string* s, size_t at) {
  return reinterpret_cast<uint8_t*>(&(*s)[at]);
}

}  // namespace

bool OpenExchangeRequest(const std::string& packet, const std::vector<ServiceKeyPair>& slot_keys,
                         const std::string& nonce, OpenedExchange* out, std::string* why) {
  // Checked first, since the reads below use fixed offsets.
  if (packet.size() < kV6RequestHeaderLength + kWrappedKeyLength + 16) {
    *why = "key-exchange packet too short";
    return false;
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
  if (byte(0) != kV6RequestHeaderLength || byte(1) != kV6Version) {
    *why = "not a key-exchange request header";
    return false;
  }
  if (byte(2) != 0x34) {
    *why = "unsupported fresh-key cipher or key-wrap method";
    return false;
  }
  // The high nibble is the cipher type and the low one the compression flag, so 0x31 asks for type
  // 3 with a compressed payload.
  if ((byte(3) >> 4) != 3) {
    *why = "unsupported requested cipher type";
    return false;
  }
  if (byte(5) * 8u != kWrappedKeyLength) {
    *why = "wrapped-key block is not 64 bytes";
    return false;
  }
  // The index is 1-based, so 0 must be refused before index - 1 picks a key.
  int index = byte(4);
  if (index < 1 || static_cast<size_t>(index) > slot_keys.size()) {
    *why = "service key index " + std::to_string(index) + " is not offered on this endpoint";
    return false;
  }
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (nonce.size() != crypto_box_NONCEBYTES || sodium_init() < 0) {
    *why = "service nonce unusable";
    return false;
  }
  const auto* block =
      reinterpret_cast<const unsigned char*>(packet.data()) + kV6RequestHeaderLength;
  unsigned char fresh[16];
  if (crypto_box_open_easy(
          fresh, block, kBox, reinterpret_cast<const unsigned char*>(nonce.data()), block + kBox,
          reinterpret_cast<const unsigned char*>(slot_keys[index - 1].secret_key.data())) != 0) {
    *why = "wrapped key does not open with the service key";
    return false;
  }
  std::string fresh_key(reinterpret_cast<char*>(fresh), sizeof fresh);
  sodium_memzero(fresh, sizeof fresh);
  std::string deciphered;
  if (!DecipherBytes(fresh_key, packet.substr(kV6RequestHeaderLength + kWrappedKeyLength),
                     &deciphered)) {
    *why = "payload does not decipher";
    return false;
  }
  std::string payload;
  if (byte(3) & 0x0F) {
    if (!ExpandBytes(deciphered, &payload)) {
      *why = "payload does not expand";
      return false;
    }
  } else {
    payload = std::move(deciphered);
  }
  // The CRC covers the expanded bytes, so it can only be checked last.
  if (Crc32Of(payload) != GetBe32(reinterpret_cast<const uint8_t*>(packet.data()) + 6)) {
    *why = "payload CRC mismatch";
    return false;
  }
  // Written only after every check, so a failure leaves *out as it was.
  out->key_index = index;
  out->fresh_key = std::move(fresh_key);
  out->payload = std::move(payload);
  return true;
}

bool SealExchangeReply(const std::string& fresh_key, const WireKey& assigned,
                       const std::string& message, std::string* packet) {
  // The header states a 16-byte prefix, so assigned.key must hold exactly 16 bytes; the CRC covers
  // key and message.
  std::string expanded = assigned.key + message;
  std::string block, cipher;
  if (!CompressBytes(expanded, &block) || !EncipherBytes(fresh_key, block, &cipher)) return false;
  std::string out(kV6ReplyHeaderLength, '\0');
  out[0] = static_cast<char>(kV6ReplyHeaderLength);
  out[1] = kV6Version;
  out[2] = 0;
  out[3] = 0x01;  // compressed
  PutBe32(At(&out, 4), Crc32Of(expanded));
  out[11] = 16;  // key prefix length
  PutBe16(At(&out, 12), assigned.id);
  PutBe16(At(&out, 14), assigned.lifetime_minutes);
  *packet = out + cipher;
  return true;
}

std::string ExchangeRefusal(uint8_t status) {
  std::string out(kV6ReplyHeaderLength, '\0');
  out[0] = static_cast<char>(kV6ReplyHeaderLength);
  out[1] = kV6Version;
  out[2] = static_cast<char>(status);
  return out;
}

std::string V11Refusal(uint8_t status, uint16_t key_id) {
  std::string out(kV11HeaderLength, '\0');
  out[0] = static_cast<char>(kV11HeaderLength);
  out[1] = kV11Version;
  // Status 3 becomes 0x30; bits above the low four are dropped.
  out[2] = static_cast<char>((status & 0x0F) << 4);
  out[3] = 3;
  PutBe16(At(&out, 4), key_id);
  return out;
}

}  // namespace nimbix::cloud
