/*
 * Wraps the POSIX socket calls; SOCK_CLOEXEC is set at creation, so a program started by exec does
 * not inherit the socket.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nimbix::platform {

SocketHandle OpenSocket(int family, int type, int protocol) noexcept {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void ShutdownSocket(SocketHandle socket) noexcept {
  ::shutdown(socket, SHUT_RDWR);
}

int CloseSocket(SocketHandle socket) noexcept {
  return ::close(socket) == 0 ? 0 : -1;
}

}  // namespace nimbix::platform
