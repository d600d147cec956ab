#include "query/curl_http_client.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "query/net_codes.h"

namespace nimbix {

namespace {

using EasyCleanupFn = void (*)(void*);
using EasyGetInfoFn = int (*)(void*, int, ...);
using EasyInitFn = void* (*)();
using EasyPerformFn = int (*)(void*);
using EasySetOptFn = int (*)(void*, int, ...);
using FormAddFn = int (*)(void**, void**, ...);
using FormFreeFn = void (*)(void*);
using SlistAppendFn = void* (*)(void*, const char*);
using SlistFreeAllFn = void (*)(void*);

using ReceiveFn = size_t (*)(char*, size_t, size_t, void*);
using ProgressFn = int (*)(void*, int64_t, int64_t, int64_t, int64_t);
using OpenSocketFn = platform::SocketHandle (*)(void*, int, void*);
using CloseSocketFn = int (*)(void*, platform::SocketHandle);
using ReadFn = size_t (*)(char*, size_t, size_t, void*);

constexpr uint32_t kResponseGrowStep = 4096;

// Delivers end of data: a post without a body must never fall back to the network
// library's default reader, which reads the host's standard input.
size_t NoBodyReader(char*, size_t, size_t, void*) {
  return 0;
}

template <typename Fn>
Fn As(void* entry) {
  return reinterpret_cast<Fn>(entry);
}

}  // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(GetNetBaseLoader()) {}

CurlHttpClient::CurlHttpClient(const CNetBaseLoader& loader) : loader_(loader) {
  response_.SetGrowStep(kResponseGrowStep);
}

CurlHttpClient::~CurlHttpClient() {
  ReleaseTransfer();
  response_.Close();
}

void CurlHttpClient::ReleaseTransfer() {
  if (transfer_ == nullptr) return;
  if (auto cleanup = As<EasyCleanupFn>(Entry(CNetBaseLoader::kEasyCleanup))) cleanup(transfer_);
  transfer_ = nullptr;
}

int32_t CurlHttpClient::Cancel() {
  cancel_.store(1, std::memory_order_release);
  std::lock_guard<std::mutex> guard(socket_lock_);
  if (posting_) {
    for (platform::SocketHandle socket : sockets_) {
      if (socket != platform::kInvalidSocket) platform::ShutdownSocket(socket);
    }
  }
  return 0;
}

bool CurlHttpClient::CancelRequested() const {
  return cancel_.load(std::memory_order_acquire) != 0 ||
         (owner_cancel_ != nullptr && owner_cancel_->load(std::memory_order_acquire));
}

bool CurlHttpClient::BuildForm(const char* form_spec, const CSimpleBuffer& request_body,
                               void** form, void** last) const {
  auto form_add = As<FormAddFn>(Entry(CNetBaseLoader::kFormAdd));
  if (form_add == nullptr) return false;
  std::vector<std::string> lines;
  const char* start = form_spec;
  for (;;) {
    const char* end = std::strchr(start, '\n');
    if (end == nullptr) {
      lines.emplace_back(start);
      break;
    }
    lines.emplace_back(start, end);
    start = end + 1;
  }
  if (form_add(form, last, net::kFormCopyName, lines[0].c_str(), net::kFormCopyContents,
               reinterpret_cast<const char*>(request_body.data()), net::kFormContentsLength,
               static_cast<long>(request_body.size()), net::kFormEnd) != 0) {
    return false;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Part names never hold '=', while a file's path may (a folder named "p=q"): the name
    // ends at the first one.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = line.substr(0, eq);
    const std::string path = line.substr(eq + 1);
    if (name.empty() || path.empty()) return false;
    if (form_add(form, last, net::kFormCopyName, name.c_str(), net::kFormFile, path.c_str(),
                 net::kFormEnd) != 0) {
      return false;
    }
  }
  return true;
}

int32_t CurlHttpClient::Post(const char* url, const char* form_spec,
                             const CSimpleBuffer& request_body, CSimpleBuffer* response_body,
                             int32_t timeout_ms) {
  response_.Reset();
  if (transfer_ != nullptr) {
    ReleaseTransfer();
    response_.Rewind();
  }
  cancel_.store(0, std::memory_order_release);
  sent_work_done_ = false;
  if (url == nullptr || response_body == nullptr) return 0;

  auto easy_init = As<EasyInitFn>(Entry(CNetBaseLoader::kEasyInit));
  transfer_ = easy_init != nullptr ? easy_init() : nullptr;
  if (transfer_ == nullptr) return 0;

  auto slist_append = As<SlistAppendFn>(Entry(CNetBaseLoader::kSlistAppend));
  void* headers = nullptr;
  if (slist_append != nullptr) {
    headers = slist_append(nullptr, "Connection: Keep-Alive");
    void* more = slist_append(headers, "Cache-Control: no-cache");
    if (more != nullptr) headers = more;
  }

  auto setopt = As<EasySetOptFn>(Entry(CNetBaseLoader::kEasySetOpt));
  auto set_long = [&](int option, long value) {
    if (setopt != nullptr) setopt(transfer_, option, value);
  };
  auto set_pointer = [&](int option, const void* value) {
    if (setopt != nullptr) setopt(transfer_, option, value);
  };
  set_long(net::kOptConnectTimeoutMs, timeout_ms);
  set_long(net::kOptTimeoutMs, timeout_ms);
  set_pointer(net::kOptUrl, url);
  set_long(net::kOptFollowLocation, 1);
  set_long(net::kOptPost, 1);
  if (setopt != nullptr) {
    setopt(transfer_, net::kOptReadFunction, static_cast<ReadFn>(&NoBodyReader));
  }

  void* form = nullptr;
  void* form_last = nullptr;
  bool body_ok = true;
  if (request_body.size() == 0) {
    // An empty body goes out as an empty body (Content-Length 0), never as a chunked upload.
    set_long(net::kOptPostFieldSize, 0);
  } else if (form_spec != nullptr && form_spec[0] != '\0') {
    // A form that cannot be built for want of memory fails the post, and the header list and
    // the parts made so far are released below as on every other way out.
    try {
      body_ok = BuildForm(form_spec, request_body, &form, &form_last);
    } catch (const std::bad_alloc&) {
      body_ok = false;
    }
    if (body_ok) set_pointer(net::kOptHttpPost, form);
  } else {
    set_pointer(net::kOptPostFields, request_body.data());
    set_long(net::kOptPostFieldSize, static_cast<long>(request_body.size()));
  }

  int result = net::kFailedInit;
  if (body_ok) {
    set_pointer(net::kOptHttpHeader, headers);
    set_pointer(net::kOptWriteData, this);
    if (setopt != nullptr) {
      setopt(transfer_, net::kOptWriteFunction, static_cast<ReceiveFn>(&ReceiveCallback));
      // The progress callback is what lets a cancel abort a running transfer; with it in
      // place the network library also prints no progress meter.
      setopt(transfer_, net::kOptXferInfoFunction, static_cast<ProgressFn>(&ProgressCallback));
      setopt(transfer_, net::kOptXferInfoData, static_cast<void*>(this));
      setopt(transfer_, net::kOptOpenSocketFunction,
             static_cast<OpenSocketFn>(&OpenSocketCallback));
      setopt(transfer_, net::kOptOpenSocketData, static_cast<void*>(this));
      setopt(transfer_, net::kOptCloseSocketFunction,
             static_cast<CloseSocketFn>(&CloseSocketCallback));
      setopt(transfer_, net::kOptCloseSocketData, static_cast<void*>(this));
    }
    set_long(net::kOptNoProgress, 0);

    if (auto perform = As<EasyPerformFn>(Entry(CNetBaseLoader::kEasyPerform))) {
      {
        std::lock_guard<std::mutex> guard(socket_lock_);
        posting_ = true;
      }
      // A cancel that came in while the transfer was being set up is honoured here too, and
      // so is the owner's, which the reset above cannot have forgotten.
      result = CancelRequested() ? net::kFailedInit : perform(transfer_);
      std::lock_guard<std::mutex> guard(socket_lock_);
      posting_ = false;
    }
  }

  if (auto slist_free = As<SlistFreeAllFn>(Entry(CNetBaseLoader::kSlistFreeAll))) {
    if (headers != nullptr) slist_free(headers);
  }
  if (form != nullptr) {
    if (auto form_free = As<FormFreeFn>(Entry(CNetBaseLoader::kFormFree))) form_free(form);
  }
  if (result != 0) return 0;

  long status = 0;  // the network library writes a long, whatever its width
  if (auto getinfo = As<EasyGetInfoFn>(Entry(CNetBaseLoader::kEasyGetInfo))) {
    getinfo(transfer_, net::kInfoResponseCode, &status);
  }
  if (status < 200 || status > 300) return 0;
  if (response_.length() == 0) return 0;

  response_body->Free();
  response_body->Attach(response_.data(), response_.length());
  return 1;
}

size_t CurlHttpClient::ReceiveCallback(char* data, size_t size, size_t count, void* client) {
  const size_t len = size * count;
  if (client == nullptr) return static_cast<size_t>(-1);
  // A chunk the response file cannot hold is dropped; the packet checks catch the damage.
  (void)static_cast<CurlHttpClient*>(client)->response_.Write(data, len);
  return len;
}

int CurlHttpClient::ProgressCallback(void* client, int64_t, int64_t, int64_t ultotal,
                                     int64_t ulnow) {
  if (client == nullptr) return 0;
  auto* self = static_cast<CurlHttpClient*>(client);
  // The request is out and the service is at work on it: the time until its reply is the
  // owner's to use on this thread.
  if (self->sent_work_ != nullptr && !self->sent_work_done_ && ultotal > 0 && ulnow >= ultotal &&
      !self->CancelRequested()) {
    self->sent_work_done_ = true;
    self->sent_work_(self->sent_context_);
  }
  return self->CancelRequested() ? 1 : 0;
}

platform::SocketHandle CurlHttpClient::OpenSocketCallback(void* client, int /*purpose*/,
                                                          void* address) {
  if (client == nullptr || address == nullptr) return platform::kInvalidSocket;
  auto* self = static_cast<CurlHttpClient*>(client);
  const auto* addr = static_cast<const net::SocketAddress*>(address);
  const platform::SocketHandle socket =
      platform::OpenSocket(addr->family, addr->socktype, addr->protocol);
  if (socket == platform::kInvalidSocket) return platform::kInvalidSocket;
  std::lock_guard<std::mutex> guard(self->socket_lock_);
  for (platform::SocketHandle& slot : self->sockets_) {
    if (slot == platform::kInvalidSocket) {
      slot = socket;
      break;
    }
  }
  return socket;
}

int CurlHttpClient::CloseSocketCallback(void* client, platform::SocketHandle socket) {
  if (client != nullptr) {
    auto* self = static_cast<CurlHttpClient*>(client);
    std::lock_guard<std::mutex> guard(self->socket_lock_);
    for (platform::SocketHandle& slot : self->sockets_) {
      if (slot == socket) slot = platform::kInvalidSocket;
    }
  }
  return platform::CloseSocket(socket);
}

}  // namespace nimbix
