// Version-11 packets: a 12-byte header (length 12, version 11, flags, cipher type, key id,
// CRC-32 of the plain payload, two reserved bytes) in front of the payload, compressed and
// enciphered with a confirmed session key. The same header fronts the enciphered file
// containers of the upload family.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/http_client.h"
#include "vproto/session_key.h"
#include "vproto/vproto.h"

namespace nimbix {

constexpr uint8_t kV11HeaderLength = 12;
constexpr uint8_t kV11Version = 11;
// Reply status (high nibble of byte 2) by which the service refuses the key.
constexpr uint8_t kV11StatusNewKey = 3;

class V11 final : public IVProto {
 public:
  V11() = default;

  void SetHttpClient(IHttpClient* client) override { client_ = client; }
  IHttpClient* GetHttpClient() override { return client_; }

  // Packs the payload as header + enciphered compressed block. On success *out holds exactly
  // the packet; on failure 0 is returned and *out owns nothing new (a refused cipher type
  // leaves it untouched).
  [[nodiscard]] int Pack(const uint8_t* payload, uint32_t len, const SessionKey& key,
                         CSimpleBuffer* out) override;

  // Checks header length 12, version 11 and status 0 (status 3 sets *new_key), deciphers,
  // expands when the low flag nibble says so and compares the CRC-32. On success *out is
  // replaced by the payload plus one zero byte; on failure it is left untouched. Bytes 3 to 5
  // and 10 to 11 are not checked: the caller's key record decides.
  [[nodiscard]] int Unpack(const CSimpleBuffer& in, std::vector<uint8_t>* out,
                           const SessionKey& key, int* new_key) override;

  [[nodiscard]] int32_t Post(const char* url, const char* form_spec,
                             const CSimpleBuffer& request_body, CSimpleBuffer* response_body,
                             int32_t timeout_ms) override;

 private:
  IHttpClient* client_ = nullptr;
};

// Writes the enciphered file container of in to out (both open for binary I/O): the 12-byte
// header with byte 2 = 0 and the CRC-32 of the whole file, then the whole file as one cipher
// stream. The header is written first with CRC 0 and rewritten at the end. True only when
// every part was written (and flushed).
[[nodiscard]] bool PackFile(std::FILE* in, std::FILE* out, const SessionKey& key);

// Writes the container PackFile writes for a file holding data[0, n) to out (open for binary
// writing, at its start), without a file to read it from. True only when every part was
// written (and flushed).
[[nodiscard]] bool PackBytes(const uint8_t* data, size_t n, std::FILE* out, const SessionKey& key);

}  // namespace nimbix
