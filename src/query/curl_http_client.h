// The HTTP client: posts one buffer to one URL through the network library's function table
// and lends the response body back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/socket.h"
#include "query/net_base_loader.h"
#include "util/mem_buf_file.h"
#include "util/simple_buffer.h"
#include "vproto/http_client.h"

namespace nimbix {

class CurlHttpClient : public IHttpClient {
 public:
  // Uses the process-wide network library loader.
  CurlHttpClient();
  // Uses the given loader instead (tests and tools with a loader of their own).
  explicit CurlHttpClient(const CNetBaseLoader& loader);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Posts request_body (or, with a non-empty form_spec, a multipart form) to url within
  // timeout_ms for connection set-up and the whole transfer. On success *response_body
  // borrows the body, valid until the next Post or the client's destruction, and 1 is
  // returned; every failure returns 0 and leaves *response_body as it was.
  [[nodiscard]] int32_t Post(const char* url, const char* form_spec,
                             const CSimpleBuffer& request_body, CSimpleBuffer* response_body,
                             int32_t timeout_ms) override;

  // Records a cancel request; a post that is running on another thread is aborted at once.
  // Returns 0.
  int32_t Cancel() override;

  // A set owner flag stops a post as the client's own cancel does, but no post forgets it.
  void SetCancelFlag(const std::atomic<bool>* flag) override { owner_cancel_ = flag; }

  // Run from the progress callback, the first time it reports the whole upload sent.
  void SetSentWork(void (*work)(void*), void* context) override {
    sent_work_ = work;
    sent_context_ = context;
  }

  // Network library callbacks; the last argument is the client.
  static size_t ReceiveCallback(char* data, size_t size, size_t count, void* client);
  static int ProgressCallback(void* client, int64_t dltotal, int64_t dlnow, int64_t ultotal,
                              int64_t ulnow);
  static platform::SocketHandle OpenSocketCallback(void* client, int purpose, void* address);
  static int CloseSocketCallback(void* client, platform::SocketHandle socket);

 private:
  // Adds the parts that form_spec describes to *form; false when a line is malformed or the
  // network library refuses a part.
  [[nodiscard]] bool BuildForm(const char* form_spec, const CSimpleBuffer& request_body,
                               void** form, void** last) const;
  void ReleaseTransfer();
  void* Entry(int index) const { return loader_.Entry(index); }
  bool CancelRequested() const;

  const CNetBaseLoader& loader_;
  void* transfer_ = nullptr;
  CMemBufFile response_;
  std::atomic<uint8_t> cancel_{0};
  // Set on the posting thread between posts; the flag itself may be set from any thread.
  const std::atomic<bool>* owner_cancel_ = nullptr;
  void (*sent_work_)(void*) = nullptr;
  void* sent_context_ = nullptr;
  bool sent_work_done_ = false;  // for the running Post

  // The sockets of the current transfer, so that Cancel can wake a transfer that waits for
  // a reply; a socket leaves this set under the lock before it is closed, so a cancel never
  // touches a descriptor that was reused elsewhere.
  static constexpr int kMaxSockets = 4;
  std::mutex socket_lock_;
  bool posting_ = false;
  platform::SocketHandle sockets_[kMaxSockets] = {
      platform::kInvalidSocket, platform::kInvalidSocket, platform::kInvalidSocket,
      platform::kInvalidSocket};
};

}  // namespace nimbix
