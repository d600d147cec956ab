// Sockets, for the HTTP client's cancel: it opens the transfer's socket itself so that
// another thread can shut it down and wake a transfer that waits for a reply.
#pragma once

#include <cstdint>

namespace nimbix::platform {

// A socket as the network library's socket callbacks pass it: a descriptor on POSIX systems,
// Winsock's SOCKET (a pointer-sized handle) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif

// Opens a socket of the given address family, type and protocol (not inherited by child
// processes; on Windows Winsock is started on first use); returns it, or kInvalidSocket.
[[nodiscard]] SocketHandle OpenSocket(int family, int type, int protocol) noexcept;

// Shuts both directions of the socket down, so that a thread blocked on it returns at once
// (Wine does not wake such a thread: there the transfer's progress callback is what aborts).
void ShutdownSocket(SocketHandle socket) noexcept;

// Closes the socket; returns 0 on success, -1 otherwise.
[[nodiscard]] int CloseSocket(SocketHandle socket) noexcept;

}  // namespace nimbix::platform
