/*
 * Thin POSIX wrappers; close-on-exec is set in the creating call, so another thread's fork and
 * exec cannot slip in before it.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace nimbix::platform {

int OpenSocket(int family, int type, int protocol) noexcept {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void ShutdownSocket(int socket) noexcept {
  ::shutdown(socket, SHUT_RDWR);
}

int CloseSocket(int socket) noexcept {
  return ::close(socket) == 0 ? 0 : -1;
}

}  // namespace nimbix::platform
