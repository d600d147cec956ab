#include "wire/service_packet.h"

#include <sodium.h>

namespace nimbix::cloud {

namespace {

constexpr size_t kWrappedKeyBlock = 64;  // box (authenticator + enciphered key) + ephemeral key
constexpr size_t kBox = crypto_box_MACBYTES + 16;

uint32_t ReadBe32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
         static_cast<uint8_t>(s[at + 3]);
}

void PutBe(std::string* s, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

bool OpenExchangeRequest(const std::string& packet, const std::vector<ServiceKeyPair>& slot_keys,
                         const std::string& nonce, OpenedExchange* out, std::string* why) {
  if (packet.size() < kV6RequestHeader + kWrappedKeyBlock + 16) {
    *why = "key-exchange packet too short";
    return false;
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
  if (byte(0) != kV6RequestHeader || byte(1) != 6) {
    *why = "not a key-exchange request header";
    return false;
  }
  if (byte(2) != 0x34) {
    *why = "unsupported fresh-key cipher or key-wrap method";
    return false;
  }
  if ((byte(3) >> 4) != 3) {
    *why = "unsupported requested cipher type";
    return false;
  }
  if (byte(5) * 8u != kWrappedKeyBlock) {
    *why = "wrapped-key block is not 64 bytes";
    return false;
  }
  int index = byte(4);
  if (index < 1 || static_cast<size_t>(index) > slot_keys.size()) {
    *why = "service key index " + std::to_string(index) + " is not offered on this endpoint";
    return false;
  }
  if (nonce.size() != crypto_box_NONCEBYTES || sodium_init() < 0) {
    *why = "service nonce unusable";
    return false;
  }
  const auto* block = reinterpret_cast<const unsigned char*>(packet.data()) + kV6RequestHeader;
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
  if (!DecipherBytes(fresh_key, packet.substr(kV6RequestHeader + kWrappedKeyBlock), &deciphered)) {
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
  if (Crc32Of(payload) != ReadBe32(packet, 6)) {
    *why = "payload CRC mismatch";
    return false;
  }
  out->key_index = index;
  out->fresh_key = std::move(fresh_key);
  out->payload = std::move(payload);
  return true;
}

bool SealExchangeReply(const std::string& fresh_key, const WireKey& assigned,
                       const std::string& message, std::string* packet) {
  std::string expanded = assigned.key + message;
  std::string block, cipher;
  if (!CompressBytes(expanded, &block) || !EncipherBytes(fresh_key, block, &cipher)) return false;
  std::string out(kV6ReplyHeader, '\0');
  out[0] = static_cast<char>(kV6ReplyHeader);
  out[1] = 6;
  out[2] = 0;
  out[3] = 0x01;  // compressed
  PutBe(&out, 4, Crc32Of(expanded), 4);
  out[11] = 16;  // key prefix length
  PutBe(&out, 12, assigned.id, 2);
  PutBe(&out, 14, assigned.lifetime_minutes, 2);
  *packet = out + cipher;
  return true;
}

std::string ExchangeRefusal(uint8_t status) {
  std::string out(kV6ReplyHeader, '\0');
  out[0] = static_cast<char>(kV6ReplyHeader);
  out[1] = 6;
  out[2] = static_cast<char>(status);
  return out;
}

std::string V11Refusal(uint8_t status, uint16_t key_id) {
  std::string out(kV11Header, '\0');
  out[0] = static_cast<char>(kV11Header);
  out[1] = 11;
  out[2] = static_cast<char>((status & 0x0F) << 4);
  out[3] = 3;
  PutBe(&out, 4, key_id, 2);
  return out;
}

}  // namespace nimbix::cloud
