// Sockets, for the HTTP client's cancel: it opens the transfer's socket itself so that
// another thread can shut it down and wake a transfer that waits for a reply.
#pragma once

namespace nimbix::platform {

// Opens a socket of the given address family, type and protocol (closed on exec); returns
// its descriptor, or -1.
[[nodiscard]] int OpenSocket(int family, int type, int protocol) noexcept;

// Shuts both directions of the socket down, so that a thread blocked on it returns at once.
void ShutdownSocket(int socket) noexcept;

// Closes the socket; returns 0 on success, -1 otherwise.
[[nodiscard]] int CloseSocket(int socket) noexcept;

}  // namespace nimbix::platform
