/*
 * Frames enciphered bodies with a 12-byte header and checks that header on the way back. Packing
 * takes the CRC-32 of the plain data, so unpacking can compare it only after deciphering and,
 * where marked, expanding. The file containers share the header but carry flags 0 and go through
 * the stream functions of the cipher instead of SealBody.
 */
#include "vproto/v11.h"

#include <algorithm>

#include "vproto/big_endian.h"
#include "vproto/cipher.h"
#include "vproto/crc32.h"
#include "vproto/packet_body.h"

namespace nimbix {
namespace {

void WriteHeader(uint8_t* header, uint8_t flags, const SessionKey& key, uint32_t crc) {
  header[0] = kV11HeaderLength;
  header[1] = kV11Version;
  header[2] = flags;
  header[3] = key.cipher_type;
  PutBe16(header + 4, key.key_id);
  PutBe32(header + 6, crc);
  header[10] = 0;
  header[11] = 0;
}

}  // namespace

int V11::Pack(const uint8_t* payload, uint32_t len, const SessionKey& key, CSimpleBuffer* out) {
  if (payload == nullptr && len > 0) return 0;
  const uint32_t crc = Crc32(payload, len);
  if (!SealBody(payload, len, key, kV11HeaderLength, out)) return 0;
  // SealBody allocates the packet, so the header can be written only now. Flags 0x01 mean status 0
  // and a compressed body.
  WriteHeader(out->data(), 0x01, key, crc);
  return 1;
}

int V11::Unpack(const CSimpleBuffer& in, std::vector<uint8_t>* out, const SessionKey& key,
                int* new_key) {
  *new_key = 0;
  const uint8_t* packet = in.data();
  if (in.size() < kV11HeaderLength || packet[0] != kV11HeaderLength || packet[1] != kV11Version) {
    return 0;
  }
  // The flags byte holds two fields: 0x30 gives status 3, and 0x01 gives status 0 with the
  // compressed mark set.
  const uint8_t status = packet[2] >> 4;
  if (status != 0) {
    if (status == kV11StatusNewKey) *new_key = 1;
    return 0;
  }
  std::vector<uint8_t> payload;
  if (!OpenBody(packet + kV11HeaderLength, in.size() - kV11HeaderLength, key,
                (packet[2] & 0x0F) != 0, &payload)) {
    return 0;
  }
  // The zero byte that OpenBody adds is not part of the checksum.
  if (Crc32(payload.data(), payload.size() - 1) != GetBe32(packet + 6)) return 0;
  out->swap(payload);
  return 1;
}

int32_t V11::Post(const char* url, const char* form_spec, const CSimpleBuffer& request_body,
                  CSimpleBuffer* response_body, int32_t timeout_ms) {
  if (client_ == nullptr) return 0;
  return client_->Post(url, form_spec, request_body, response_body, timeout_ms);
}

bool PackFile(std::FILE* in, std::FILE* out, const SessionKey& key) {
  uint8_t header[kV11HeaderLength];
  WriteHeader(header, 0x00, key, 0);
  // The checksum is known only after the whole input has been read, so this first header holds the
  // place of its 12 bytes.
  if (std::fseek(out, 0, SEEK_SET) != 0 ||
      std::fwrite(header, 1, sizeof header, out) != sizeof header) {
    return false;
  }
  uint32_t crc = 0;
  if (!EncipherFileStream(key, in, out, &crc)) return false;
  PutBe32(header + 6, crc);
  return std::fseek(out, 0, SEEK_SET) == 0 &&
         std::fwrite(header, 1, sizeof header, out) == sizeof header && std::fflush(out) == 0;
}

bool PackBytes(const uint8_t* data, size_t n, std::FILE* out, const SessionKey& key) {
  if (data == nullptr && n > 0) return false;
  uint8_t header[kV11HeaderLength];
  // With the data in memory the checksum comes first, so the header is written once and no seek is
  // needed.
  WriteHeader(header, 0x00, key, Crc32(data, n));
  return std::fwrite(header, 1, sizeof header, out) == sizeof header &&
         EncipherBytesToStream(key, data, n, out) && std::fflush(out) == 0;
}

}  // namespace nimbix
