// The HTTP client interface: how the packet layer, the query session and the upload family
// post a buffer without knowing the network library behind it.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/simple_buffer.h"

namespace nimbix {

class IHttpClient {
 public:
  // Posts request_body to url and lends the response body back in *response_body (borrowed,
  // valid until the client's next Post or its destruction). form_spec null or empty posts the
  // body as it is; otherwise it describes a multipart form. timeout_ms bounds connection
  // set-up and the whole transfer. 1 on success, 0 on failure.
  [[nodiscard]] virtual int32_t Post(const char* url, const char* form_spec,
                                     const CSimpleBuffer& request_body,
                                     CSimpleBuffer* response_body, int32_t timeout_ms) = 0;

  // Records a cancel request; returns 0. May be called from another thread during a Post.
  virtual int32_t Cancel() = 0;

  // Lends the client its owner's cancel flag (null for none), read by every later Post
  // alongside the client's own cancel requests. The flag must outlive the lending.
  virtual void SetCancelFlag(const std::atomic<bool>* /*flag*/) {}

  // Lends the client work to run on the posting thread once the whole request of a Post has
  // been handed to the network, while its reply is awaited (null for none): at most once per
  // Post, never after the Post returned. The work must not throw and must outlive the lending.
  // A client that cannot tell when the request went out never runs it.
  virtual void SetSentWork(void (* /*work*/)(void*), void* /*context*/) {}

  virtual ~IHttpClient() = default;
};

}  // namespace nimbix
