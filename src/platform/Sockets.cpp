// Socket life: creation, addresses, connections, shutdown and close.
#include "platform/LinuxNet.h"

#include <algorithm>
#include <mutex>

#include "platform/EventSelect.h"
#include "platform/IcmpSockets.h"
#include "platform/NetworkGuard.h"
#include "platform/Overlapped.h"
#include "platform/SockAddr.h"
#include "platform/SocketData.h"
#include "platform/SocketErrors.h"
#include "platform/SocketRecord.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

int LocalType(int type) {
    switch (type) {
        case SOCK_STREAM: return ::SOCK_STREAM;
        case SOCK_DGRAM: return ::SOCK_DGRAM;
        case SOCK_RAW: return ::SOCK_RAW;
        default: return -1;
    }
}

SOCKET OpenSocket(int af, int type, int protocol) {
    if (!SocketsStarted()) return Fail(WSANOTINITIALISED, INVALID_SOCKET);
    if (af != AF_INET) return Fail(WSAEAFNOSUPPORT, INVALID_SOCKET);
    const int localType = LocalType(type);
    if (localType < 0) return Fail(WSAESOCKTNOSUPPORT, INVALID_SOCKET);
    bool echo = false;
    const int fd = type == SOCK_RAW && protocol == IPPROTO_ICMP
                       ? OpenIcmpDescriptor(echo)
                       : ::socket(lnx::kAfInet, localType | SOCK_CLOEXEC, protocol);
    if (fd < 0) return Fail(WsaFromErrno(errno), INVALID_SOCKET);
    if (type == SOCK_STREAM) {
        // Windows lets a listener bind over connections left in TIME_WAIT; Linux
        // does with this option (it still refuses a port that a listener holds).
        int one = 1;
        ::setsockopt(fd, lnx::kSolSocket, lnx::kSoReuseAddr, &one, sizeof one);
    }
    auto record = std::make_shared<SocketRecord>(fd, type);
    const SOCKET handle = AddSocket(record);
    if (echo) NoteEchoSocket(record);
    return handle;
}

// The local address a socket holds, or false when it holds none.
bool HeldAddress(const SocketRecord& r, ::sockaddr_in& out) {
    socklen_t length = sizeof out;
    out = ::sockaddr_in{};
    return ::getsockname(r.fd, reinterpret_cast<::sockaddr*>(&out), &length) == 0 && out.sin_port != 0;
}

bool Overlaps(const ::sockaddr_in& a, const ::sockaddr_in& b) {
    return a.sin_port == b.sin_port &&
           (a.sin_addr.s_addr == b.sin_addr.s_addr || a.sin_addr.s_addr == 0 || b.sin_addr.s_addr == 0);
}

// Stream binds are checked and made one at a time, so two cannot both find a
// port free.
std::mutex gStreamBindLock;

}  // namespace

// Every stream socket carries SO_REUSEADDR so that a listener can rebind over
// connections in TIME_WAIT, as on Windows; Linux then also lets a bind share a
// port with a socket that is only bound or connected, which Windows refuses.
// The stand-in refuses that itself: a port is taken while any socket holds it.
int BindLocal(const SocketPtr& r, const ::sockaddr_in& local) {
    // Binding first would make the system search every ephemeral port (slow
    // once many are in TIME_WAIT, and in the end exhausted) for a socket
    // that is only going to connect: the port is taken when it is needed.
    if (r->IsStream() && local.sin_port == 0 && local.sin_addr.s_addr == INADDR_ANY) {
        std::lock_guard lock(r->mutex);
        if (r->bound) return WSAEINVAL;
        r->bindDeferred = true;
        return 0;
    }
    std::unique_lock<std::mutex> lock(gStreamBindLock, std::defer_lock);
    if (r->IsStream() && local.sin_port != 0) {
        lock.lock();
        bool taken = false;
        ForEachSocket([&](const SocketRecord& other) {
            ::sockaddr_in held;
            if (&other != r.get() && other.IsStream() && !other.closed && HeldAddress(other, held) &&
                Overlaps(held, local))
                taken = true;
        });
        if (taken) return WSAEADDRINUSE;
    }
    if (::bind(r->fd, reinterpret_cast<const ::sockaddr*>(&local), sizeof local) != 0) return WsaFromErrno(errno);
    return 0;
}

int MakeDeferredBind(SocketRecord& r) {
    if (!r.bindDeferred) return 0;
    ::sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = INADDR_ANY;
    if (::bind(r.fd, reinterpret_cast<const ::sockaddr*>(&any), sizeof any) != 0) return WsaFromErrno(errno);
    r.bindDeferred = false;
    return 0;
}

// Errors with which Windows reports a non-blocking connect through FD_CONNECT.
bool IsConnectOutcome(int error) {
    switch (error) {
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
        case ECONNRESET:
        case ENETDOWN:
        case EHOSTDOWN: return true;
        default: return false;
    }
}

namespace {

int ConnectStream(const SocketPtr& r, const ::sockaddr_in& remote) {
    {
        std::lock_guard lock(r->mutex);
        Settle(*r);
        if (r->phase == Phase::kConnecting) return Fail(WSAEALREADY, SOCKET_ERROR);
        if (r->phase == Phase::kConnected) return Fail(WSAEISCONN, SOCKET_ERROR);
        if (r->phase == Phase::kListening) return Fail(WSAEINVAL, SOCKET_ERROR);
    }
    const int rc = ::connect(r->fd, reinterpret_cast<const ::sockaddr*>(&remote), sizeof remote);
    const int error = errno;
    std::lock_guard lock(r->mutex);
    r->bound = true;
    r->bindDeferred = false;
    if (rc == 0) {
        r->phase = Phase::kConnected;
        Refresh(*r);
        return 0;
    }
    if (error == EINPROGRESS) {
        r->phase = Phase::kConnecting;
        Refresh(*r);
        return Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
    }
    if (r->closed) return Fail(WSAEINTR, SOCKET_ERROR);
    if (r->nonBlocking && IsConnectOutcome(error)) {
        KeepConnectOutcome(*r, WsaFromErrno(error));
        return Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
    }
    r->phase = Phase::kFresh;
    return Fail(WsaFromErrno(error), SOCKET_ERROR);
}

int ConnectSocket(SOCKET s, const win32::sockaddr* name, int namelen) {
    SocketPtr r = UseSocket(s);
    if (!r) return SOCKET_ERROR;
    ::sockaddr_in remote;
    if (int error = ToLocal(name, namelen, remote); error != 0) return Fail(error, SOCKET_ERROR);
    if (remote.sin_addr.s_addr == 0 || remote.sin_port == 0) return Fail(WSAEADDRNOTAVAIL, SOCKET_ERROR);
    GuardDestination(remote.sin_addr.s_addr, "a connect");
    if (r->IsStream()) return ConnectStream(r, remote);
    if (::connect(r->fd, reinterpret_cast<const ::sockaddr*>(&remote), sizeof remote) != 0)
        return Fail(WsaFromErrno(errno), SOCKET_ERROR);
    std::lock_guard lock(r->mutex);
    r->bound = true;
    return 0;
}

using NameCall = int (*)(int, ::sockaddr*, socklen_t*);

int SocketName(SOCKET s, win32::sockaddr* name, int* namelen, NameCall call, bool peer) {
    SocketPtr r = UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (!peer) {
        std::lock_guard lock(r->mutex);
        if (!r->bound) return Fail(WSAEINVAL, SOCKET_ERROR);
        if (int error = MakeDeferredBind(*r); error != 0) return Fail(error, SOCKET_ERROR);
    }
    ::sockaddr_in local{};
    socklen_t length = sizeof local;
    if (call(r->fd, reinterpret_cast<::sockaddr*>(&local), &length) != 0)
        return Fail(WsaFromErrno(errno), SOCKET_ERROR);
    if (int error = FromLocal(local, name, namelen); error != 0) return Fail(error, SOCKET_ERROR);
    return 0;
}

// nonBlocking: what accept4 was asked for, the listener's mode when it began.
SOCKET AcceptedSocket(const SocketPtr& listener, int fd, bool nonBlocking) {
    auto child = std::make_shared<SocketRecord>(fd, SOCK_STREAM);
    child->phase = Phase::kConnected;
    child->bound = true;
    child->nonBlocking = nonBlocking;
    EventPtr event;
    LONG mask = 0;
    {
        std::lock_guard lock(listener->mutex);
        event = listener->sel.event;
        mask = listener->sel.mask;
        // The accepted socket takes the listener's mode as it is now.
        if (listener->nonBlocking != nonBlocking) {
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, listener->nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
            child->nonBlocking = listener->nonBlocking;
        }
    }
    const SOCKET handle = AddSocket(child);
    if (event) {
        // Windows: the accepted socket takes over the listener's selection.
        std::lock_guard lock(child->mutex);
        SelectOn(*child, event, mask, true);
    }
    return handle;
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::Fail;
using detail::SocketPtr;

SOCKET socket(int af, int type, int protocol) { return detail::OpenSocket(af, type, protocol); }

SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g, DWORD dwFlags) {
    if (lpProtocolInfo != nullptr || g != 0 || (dwFlags & ~WSA_FLAG_OVERLAPPED) != 0)
        return Fail(detail::SocketsStarted() ? WSAEINVAL : WSANOTINITIALISED, INVALID_SOCKET);
    return detail::OpenSocket(af, type, protocol);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    ::sockaddr_in local;
    if (int error = detail::ToLocal(name, namelen, local); error != 0) return Fail(error, SOCKET_ERROR);
    // Windows has no local address of all ones (Linux binds to it).
    if (local.sin_addr.s_addr == INADDR_NONE) return Fail(WSAEADDRNOTAVAIL, SOCKET_ERROR);
    if (int error = detail::BindLocal(r, local); error != 0) return Fail(error, SOCKET_ERROR);
    std::lock_guard lock(r->mutex);
    r->bound = true;
    return 0;
}

int listen(SOCKET s, int backlog) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    std::lock_guard lock(r->mutex);
    detail::Settle(*r);
    if (!r->IsStream()) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    if (r->phase == detail::Phase::kConnected || r->phase == detail::Phase::kConnecting)
        return Fail(WSAEISCONN, SOCKET_ERROR);
    if (!r->bound) return Fail(WSAEINVAL, SOCKET_ERROR);
    if (int error = detail::MakeDeferredBind(*r); error != 0) return Fail(error, SOCKET_ERROR);
    // The system caps the backlog at its own maximum, as Windows does SOMAXCONN.
    if (::listen(r->fd, std::max(backlog, 1)) != 0) return Fail(detail::WsaFromErrno(errno), SOCKET_ERROR);
    r->phase = detail::Phase::kListening;
    detail::Refresh(*r);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return INVALID_SOCKET;
    if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(sockaddr_in))))
        return Fail(WSAEFAULT, INVALID_SOCKET);
    bool nonBlocking = false;
    {
        std::lock_guard lock(r->mutex);
        if (r->phase != detail::Phase::kListening) return Fail(WSAEINVAL, INVALID_SOCKET);
        nonBlocking = r->nonBlocking;
    }
    ::sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(r->fd, reinterpret_cast<::sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    const int error = errno;
    {
        std::lock_guard lock(r->mutex);
        detail::Reenable(*r, FD_ACCEPT);
    }
    if (fd < 0) return Fail(r->closed ? WSAEINTR : detail::WsaFromErrno(error), INVALID_SOCKET);
    const SOCKET handle = detail::AcceptedSocket(r, fd, nonBlocking);
    if (addr != nullptr) detail::FromLocal(peer, addr, addrlen);
    return handle;
}

int connect(SOCKET s, const sockaddr* name, int namelen) { return detail::ConnectSocket(s, name, namelen); }

int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS,
               LPQOS lpGQOS) {
    if (lpCallerData != nullptr || lpCalleeData != nullptr || lpSQOS != nullptr || lpGQOS != nullptr)
        return Fail(detail::SocketsStarted() ? WSAEOPNOTSUPP : WSANOTINITIALISED, SOCKET_ERROR);
    return detail::ConnectSocket(s, name, namelen);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    return detail::SocketName(s, name, namelen, ::getsockname, false);
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
    return detail::SocketName(s, name, namelen, ::getpeername, true);
}

int shutdown(SOCKET s, int how) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    const int localHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
    if (localHow < 0) return Fail(WSAEINVAL, SOCKET_ERROR);
    std::lock_guard lock(r->mutex);
    detail::Settle(*r);
    if (r->IsStream() && r->phase != detail::Phase::kConnected) return Fail(WSAENOTCONN, SOCKET_ERROR);
    const bool unwatched = how != SD_SEND && detail::ShutOverlappedReceives(*r);
    // Linux shuts an unconnected datagram socket down but answers ENOTCONN;
    // Windows answers success.
    if (::shutdown(r->fd, localHow) != 0 && (r->IsStream() || errno != ENOTCONN)) {
        const int error = errno;
        if (unwatched) detail::WatchReceivesAgain(*r);
        return Fail(detail::WsaFromErrno(error), SOCKET_ERROR);
    }
    r->shutRead = r->shutRead || how != SD_SEND;
    r->shutWrite = r->shutWrite || how != SD_RECEIVE;
    detail::Refresh(*r);
    return 0;
}

int closesocket(SOCKET s) {
    if (!detail::SocketsStarted()) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
    SocketPtr r = detail::TakeSocket(s);
    if (!r) return Fail(WSAENOTSOCK, SOCKET_ERROR);
    r->closed = true;
    {
        std::lock_guard lock(r->mutex);
        detail::Unselect(*r);
        detail::AbortOverlapped(*r);
    }
    // A call still running on another thread keeps the record; wake it if it blocks.
    if (r.use_count() > 1) ::shutdown(r->fd, SHUT_RDWR);
    return 0;
}

}  // namespace win32
