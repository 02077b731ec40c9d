// The tests' own sockets, the other side of the plugin's connections: POSIX
// sockets on Linux, Windows Sockets on Windows, under one set of names. A
// socket is an int on both (Windows' handle values fit in 32 bits).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

// The plugin's Windows header turns these into constants of its own and
// undoes the macros; the values are Windows' and fixed.
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif
#ifndef SOCK_DGRAM
#define SOCK_DGRAM 2
#endif
#ifndef SOL_SOCKET
#define SOL_SOCKET 0xffff
#endif
#ifndef SO_REUSEADDR
#define SO_REUSEADDR 0x0004
#endif
#ifndef SO_BROADCAST
#define SO_BROADCAST 0x0020
#endif
#ifndef INADDR_ANY
#define INADDR_ANY 0ul
#endif
#define MSG_NOSIGNAL 0
#define SHUT_WR 1
#define SOCK_CLOEXEC 0
using ssize_t = int;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace plain_sockets {

inline int OpenSocket(int type) { return static_cast<int>(::socket(AF_INET, type, 0)); }

inline void CloseSocket(int fd) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

// Waits until fd is readable (data, a connection or the end); false on time-out.
inline bool WaitReadable(int fd, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeoutMs) > 0;
#else
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
#endif
}

inline ssize_t Send(int fd, const char* data, std::size_t n) {
    return ::send(fd, data, static_cast<int>(n), MSG_NOSIGNAL);
}

inline ssize_t Receive(int fd, char* data, std::size_t n) { return ::recv(fd, data, static_cast<int>(n), 0); }

inline int SetOption(int fd, int level, int name, const void* value, int size) {
    return ::setsockopt(fd, level, name, static_cast<const char*>(value), size);
}

inline void SetNonBlocking(int fd) {
#ifdef _WIN32
    u_long on = 1;
    ::ioctlsocket(static_cast<SOCKET>(fd), static_cast<long>(0x8004667EL) /* FIONBIO */, &on);
#else
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
}

}  // namespace plain_sockets
