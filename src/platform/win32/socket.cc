#include "platform/socket.h"

#include <winsock2.h>

#include <mutex>

namespace nimbix::platform {
namespace {

// Winsock is started once, the first time a socket is opened, and stays up until the process
// ends (the network library starts it too; the counts nest).
bool WinsockStarted() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

}  // namespace

SocketHandle OpenSocket(int family, int type, int protocol) noexcept {
  if (!WinsockStarted()) return kInvalidSocket;
  // WSASocketW without WSA_FLAG_NO_HANDLE_INHERIT would leave the socket inheritable.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Systems before Windows 7 SP1 refuse the flag.
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

void ShutdownSocket(SocketHandle socket) noexcept {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

int CloseSocket(SocketHandle socket) noexcept {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1;
}

}  // namespace nimbix::platform
