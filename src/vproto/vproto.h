// The packet interface of the library: version-11 packets under a confirmed session key.
#pragma once

#include <cstdint>
#include <vector>

#include "util/simple_buffer.h"
#include "vproto/http_client.h"
#include "vproto/session_key.h"

namespace nimbix {

class IVProto {
 public:
  // Replaces the stored HTTP client (not owned).
  virtual void SetHttpClient(IHttpClient* client) = 0;
  // The stored HTTP client; null until one is set.
  virtual IHttpClient* GetHttpClient() = 0;
  // Packs len payload bytes under key into *out. 1 on success, 0 on failure.
  [[nodiscard]] virtual int Pack(const uint8_t* payload, uint32_t len, const SessionKey& key,
                                 CSimpleBuffer* out) = 0;
  // Unpacks a reply under key into *out (payload plus one zero byte). *new_key is set to 1
  // when the reply asks for a new key (status 3), else 0. 1 on success, 0 on failure.
  [[nodiscard]] virtual int Unpack(const CSimpleBuffer& in, std::vector<uint8_t>* out,
                                   const SessionKey& key, int* new_key) = 0;
  // Forwards to the stored client's Post; 0 when no client is stored.
  [[nodiscard]] virtual int32_t Post(const char* url, const char* form_spec,
                                     const CSimpleBuffer& request_body,
                                     CSimpleBuffer* response_body, int32_t timeout_ms) = 0;

 protected:
  // Not virtual: codecs live on the stack or inside their owners and are never deleted
  // through this interface.
  ~IVProto() = default;
};

}  // namespace nimbix
