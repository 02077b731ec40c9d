// Overlapped receives, sends and connects of sockets tied to a completion port,
// and the calls that cancel them or read their outcome.
#include "platform/Overlapped.h"
#include "platform/LinuxNet.h"

#include <sys/uio.h>

#include <cstring>

#include "platform/EventSelect.h"
#include "platform/NetworkGuard.h"
#include "platform/SockAddr.h"
#include "platform/SocketData.h"
#include "platform/SocketErrors.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

constexpr ULONG_PTR kStatusPending = 0x103;  // Windows' STATUS_PENDING
constexpr std::size_t kBuffersPerCall = 64;

// The caller may read an OVERLAPPED (WSAGetOverlappedResult) while a poller
// completes it: Internal is written last and read first.
void Store(ULONG_PTR& field, ULONG_PTR value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }
ULONG_PTR Load(const ULONG_PTR& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }

void Complete(const PortLink& link, OVERLAPPED* overlapped, int status, DWORD bytes) {
    Store(overlapped->InternalHigh, bytes);
    Store(overlapped->Internal, static_cast<ULONG_PTR>(status));
    link.port->Enqueue(Packet{link.key, overlapped, static_cast<ULONG_PTR>(status), bytes});
}

struct Outcome {
    bool done;
    int status;  // 0 or a Windows error number, once done
};

constexpr Outcome kWaiting{false, 0};
Outcome Finished(int status) { return Outcome{true, status}; }

Outcome LostConnection(SocketRecord& r, int error) {
    if (!IsConnectionLoss(error)) return Finished(WsaFromErrno(error));
    NoteConnectionLoss(r, error);
    return Finished(r.connectionError);
}

std::size_t Gather(const PendingIo& op, ::iovec* iov) {
    std::size_t count = 0;
    for (std::size_t i = op.next; i < op.buffers.size() && count < kBuffersPerCall; ++i)
        iov[count++] = ::iovec{op.buffers[i].buf, op.buffers[i].len};
    return count;
}

// Takes what the socket took off the front of a send's buffers.
void Advance(PendingIo& op, std::size_t bytes) {
    op.done += static_cast<DWORD>(bytes);
    while (bytes > 0 && op.next < op.buffers.size()) {
        WSABUF& b = op.buffers[op.next];
        const std::size_t used = bytes < b.len ? bytes : b.len;
        b.buf += used;
        b.len -= static_cast<u_long>(used);
        bytes -= used;
        if (b.len == 0) ++op.next;
    }
    while (op.next < op.buffers.size() && op.buffers[op.next].len == 0) ++op.next;
}

// Bytes waiting, the stream's end or its error complete a receive; one of zero
// bytes only looks, so the bytes stay for the receive that follows it. That
// look needs no search for a reset behind waiting bytes: the peek meets a
// reset with nothing before it, and the receive that follows discards the
// bytes before one.
Outcome TryReceive(SocketRecord& r, PendingIo& op) {
    if (int blocker = ReceiveBlocker(r, op.total != 0); blocker != 0) return Finished(blocker);
    ssize_t n = 0;
    if (op.total == 0) {
        char probe = 0;
        n = ::recv(r.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } else {
        ::iovec iov[kBuffersPerCall];
        ::msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = Gather(op, iov);
        n = ::recvmsg(r.fd, &msg, MSG_DONTWAIT);
    }
    if (n >= 0) {
        if (op.total != 0) op.done = static_cast<DWORD>(n);
        return Finished(0);
    }
    if (errno == EAGAIN) r.io->readable = false;
    if (errno == EAGAIN || errno == EINTR) return kWaiting;
    return LostConnection(r, errno);
}

// A send completes once the socket took every byte.
Outcome TrySend(SocketRecord& r, PendingIo& op) {
    if (int blocker = SendBlocker(r); blocker != 0) return Finished(blocker);
    while (op.done < op.total) {
        ::iovec iov[kBuffersPerCall];
        ::msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = Gather(op, iov);
        const ssize_t n = ::sendmsg(r.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            Advance(op, static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return kWaiting;
        return LostConnection(r, errno);
    }
    return Finished(0);
}

Outcome TryConnect(SocketRecord& r, PendingIo&) {
    Settle(r);
    if (r.phase == Phase::kConnecting) return kWaiting;
    if (r.phase == Phase::kConnected) return Finished(0);
    return Finished(r.pendingError != 0 ? r.pendingError : WSAECONNREFUSED);
}

using Attempt = Outcome (*)(SocketRecord&, PendingIo&);

// Completes the operations at the front that can complete now, in order.
void Serve(SocketRecord& r, std::deque<PendingIo>& ops, Attempt attempt) {
    while (!ops.empty()) {
        const Outcome outcome = attempt(r, ops.front());
        if (!outcome.done) return;
        OVERLAPPED* overlapped = ops.front().overlapped;
        const DWORD bytes = ops.front().done;
        ops.pop_front();
        Complete(*r.io, overlapped, outcome.status, bytes);
    }
}

int Cancel(PortLink& link, std::deque<PendingIo>& ops, const OVERLAPPED* which) {
    int cancelled = 0;
    for (auto it = ops.begin(); it != ops.end();) {
        if (which != nullptr && it->overlapped != which) {
            ++it;
            continue;
        }
        Complete(link, it->overlapped, WSA_OPERATION_ABORTED, it->done);
        it = ops.erase(it);
        ++cancelled;
    }
    return cancelled;
}

int CancelAll(PortLink& link, const OVERLAPPED* which) {
    return Cancel(link, link.connects, which) + Cancel(link, link.sends, which) + Cancel(link, link.receives, which);
}

// An operation has to wait: the port watches the socket from now on, and
// its writability once a send or connect waits. Watching no earlier spares
// a poller's wake-up for each connection that is served at once (a socket
// just connected is writable, and one just accepted often readable). An
// error is the call's (ENOMEM, or the user's limit of watches).
int AwaitReady(SocketRecord& r, bool writes) {
    PortLink& link = *r.io;
    if (link.watched && (link.watchingWrites || !writes)) return 0;
    const bool withWrites = writes || link.watchingWrites;
    if (link.port->Watch(r.fd, r.handle, withWrites, link.watched) != 0) return WSAENOBUFS;
    link.watched = true;
    link.watchingWrites = withWrites;
    return 0;
}

// The common part of an overlapped receive or send: a call that is first in
// line tries at once; an error then is the call's, and queues nothing.
int Post(SocketRecord& r, const WSABUF* buffers, DWORD count, LPDWORD bytes, OVERLAPPED* overlapped, bool send) {
    if (buffers == nullptr || count == 0) return Fail(WSAEFAULT, SOCKET_ERROR);
    PendingIo op{overlapped, std::vector<WSABUF>(buffers, buffers + count)};
    for (const WSABUF& b : op.buffers) {
        if (b.buf == nullptr && b.len != 0) return Fail(WSAEFAULT, SOCKET_ERROR);
        op.total += b.len;
    }
    op.next = 0;
    Advance(op, 0);  // skips empty buffers
    std::lock_guard lock(r.mutex);
    if (!r.io || !r.IsStream()) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    std::deque<PendingIo>& line = send ? r.io->sends : r.io->receives;
    Store(overlapped->InternalHigh, 0);
    Store(overlapped->Internal, kStatusPending);
    if (!line.empty()) {
        line.push_back(std::move(op));
        return Fail(WSA_IO_PENDING, SOCKET_ERROR);
    }
    // A receive that a report would find waiting costs no look now: one to
    // come, or the one that starting to watch the socket makes of what holds.
    const bool leftToReport = !send && !r.io->readable && !r.shutRead;
    const Outcome outcome = leftToReport ? kWaiting : send ? TrySend(r, op) : TryReceive(r, op);
    if (!outcome.done) {
        if (int error = AwaitReady(r, send); error != 0) {
            Store(overlapped->Internal, static_cast<ULONG_PTR>(error));
            return Fail(error, SOCKET_ERROR);
        }
        line.push_back(std::move(op));
        return Fail(WSA_IO_PENDING, SOCKET_ERROR);
    }
    if (outcome.status != 0) {
        Store(overlapped->Internal, static_cast<ULONG_PTR>(outcome.status));
        return Fail(outcome.status, SOCKET_ERROR);
    }
    if (bytes != nullptr) *bytes = op.done;
    Complete(*r.io, overlapped, 0, op.done);
    return 0;
}

BOOL ConnectEx(SOCKET s, const win32::sockaddr* name, int namelen, void* /*lpSendBuffer*/, DWORD dwSendDataLength,
               LPDWORD /*lpdwBytesSent*/, LPOVERLAPPED overlapped) {
    SocketPtr r = UseSocket(s);
    if (!r) return FALSE;
    if (overlapped == nullptr) return Fail(WSAEINVAL, FALSE);
    if (dwSendDataLength != 0) return Fail(WSAEOPNOTSUPP, FALSE);  // the engine sends after connecting
    ::sockaddr_in remote;
    if (int error = ToLocal(name, namelen, remote); error != 0) return Fail(error, FALSE);
    if (remote.sin_addr.s_addr == 0 || remote.sin_port == 0) return Fail(WSAEADDRNOTAVAIL, FALSE);
    GuardDestination(remote.sin_addr.s_addr, "a connect");
    std::lock_guard lock(r->mutex);
    if (!r->IsStream()) return Fail(WSAEINVAL, FALSE);
    Settle(*r);
    if (r->phase == Phase::kConnecting) return Fail(WSAEALREADY, FALSE);
    if (r->phase == Phase::kConnected) return Fail(WSAEISCONN, FALSE);
    if (r->phase == Phase::kListening || !r->bound || !r->io) return Fail(WSAEINVAL, FALSE);
    Store(overlapped->InternalHigh, 0);
    Store(overlapped->Internal, kStatusPending);
    // The connect must not wait whatever the socket's mode (FIONBIO does not
    // apply to overlapped calls).
    const int flags = ::fcntl(r->fd, F_GETFL);
    if (!r->nonBlocking) ::fcntl(r->fd, F_SETFL, flags | O_NONBLOCK);
    const int rc = ::connect(r->fd, reinterpret_cast<const ::sockaddr*>(&remote), sizeof remote);
    const int error = errno;
    if (!r->nonBlocking) ::fcntl(r->fd, F_SETFL, flags);
    r->bindDeferred = false;  // the connect chose the port
    if (rc == 0) {
        r->phase = Phase::kConnected;
        Complete(*r->io, overlapped, 0, 0);
        return TRUE;
    }
    if (error == EINPROGRESS) {
        r->phase = Phase::kConnecting;
        if (int failed = AwaitReady(*r, true); failed != 0) {
            Store(overlapped->Internal, static_cast<ULONG_PTR>(failed));
            return Fail(failed, FALSE);
        }
        r->io->connects.push_back(PendingIo{overlapped, {}});
        return Fail(WSA_IO_PENDING, FALSE);
    }
    if (IsConnectOutcome(error)) {
        // As on Windows, the outcome comes with the packet, not from the call.
        r->phase = Phase::kFailed;
        r->pendingError = WsaFromErrno(error);
        Complete(*r->io, overlapped, r->pendingError, 0);
        return Fail(WSA_IO_PENDING, FALSE);
    }
    r->phase = Phase::kFresh;
    Store(overlapped->Internal, static_cast<ULONG_PTR>(WsaFromErrno(error)));
    return Fail(WsaFromErrno(error), FALSE);
}

}  // namespace

int PostReceive(SocketRecord& r, const WSABUF* buffers, DWORD count, LPDWORD bytes, LPDWORD flags,
                OVERLAPPED* overlapped) {
    if (flags == nullptr) return Fail(WSAEFAULT, SOCKET_ERROR);
    if (*flags != 0) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    return Post(r, buffers, count, bytes, overlapped, false);
}

int PostSend(SocketRecord& r, const WSABUF* buffers, DWORD count, LPDWORD bytes, DWORD flags, OVERLAPPED* overlapped) {
    if (flags != 0) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    return Post(r, buffers, count, bytes, overlapped, true);
}

void ServiceOverlapped(SOCKET id, std::uint32_t reported) {
    SocketPtr r = FindSocket(id);
    if (!r) return;  // closed since the report
    std::lock_guard lock(r->mutex);
    if (!r->io || r->closed) return;
    if ((reported & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        r->io->readable = true;
        ++r->io->readReports;
    }
    if ((reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) r->io->ended = true;
    Serve(*r, r->io->connects, TryConnect);
    Serve(*r, r->io->sends, TrySend);
    if (!r->shutRead) Serve(*r, r->io->receives, TryReceive);
}

std::uint64_t ReadReports(const SocketRecord& r) { return r.io ? r.io->readReports : 0; }

// A stream receive that took fewer bytes than asked emptied the socket of
// bytes (TCP hands over all it holds, up to what is asked), but the stream's
// end may wait behind them: unless no report told of one, so that its report
// is still to come. EAGAIN tells of neither. Whatever a report since the
// receive began announced stays to be seen (the receive runs without the mutex).
void NoteReceived(SocketRecord& r, long received, std::size_t asked, int error, std::uint64_t reports) {
    if (!r.io || !r.IsStream() || r.io->readReports != reports) return;
    const bool emptied = received > 0 && static_cast<std::size_t>(received) < asked && !r.io->ended;
    if (emptied || (received < 0 && error == EAGAIN)) r.io->readable = false;
}

// As on Windows, a receive pending when the reading side shuts stays pending
// until closesocket aborts it. A socket that nothing else waits on is no
// longer watched: the shutdown would wake a poller for nothing (the engine
// shuts a connection down just before it closes it).
// False when the socket was not watched or still is.
bool ShutOverlappedReceives(SocketRecord& r) {
    if (!r.io || !r.io->watched || !r.io->sends.empty() || !r.io->connects.empty()) return false;
    r.io->port->Unwatch(r.fd);
    r.io->watched = false;
    r.io->watchingWrites = false;
    return true;
}

// A shutdown that failed after all: its receives wait on as before.
void WatchReceivesAgain(SocketRecord& r) {
    if (r.io && !r.io->receives.empty()) AwaitReady(r, false);
}

void AbortOverlapped(SocketRecord& r) {
    if (!r.io) return;
    CancelAll(*r.io, nullptr);
    if (r.io->watched) r.io->port->Unwatch(r.fd);
}

}  // namespace win32::detail

namespace win32 {

using detail::Fail;
using detail::SocketPtr;

int WSAIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
             DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (lpOverlapped != nullptr || lpCompletionRoutine != nullptr) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    if (dwIoControlCode != SIO_GET_EXTENSION_FUNCTION_POINTER) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    GUID wanted{};
    if (lpvInBuffer == nullptr || cbInBuffer < sizeof wanted) return Fail(WSAEFAULT, SOCKET_ERROR);
    std::memcpy(&wanted, lpvInBuffer, sizeof wanted);
    if (!(wanted == WSAID_CONNECTEX)) return Fail(WSAEINVAL, SOCKET_ERROR);
    const LPFN_CONNECTEX function = detail::ConnectEx;
    if (lpvOutBuffer == nullptr || cbOutBuffer < sizeof function) return Fail(WSAEFAULT, SOCKET_ERROR);
    std::memcpy(lpvOutBuffer, &function, sizeof function);
    if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = sizeof function;
    return 0;
}

// Answers from the OVERLAPPED alone: its socket may be closed by now.
BOOL WSAGetOverlappedResult(SOCKET /*s*/, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL /*fWait*/,
                            LPDWORD lpdwFlags) {
    if (lpOverlapped == nullptr || lpcbTransfer == nullptr || lpdwFlags == nullptr) return Fail(WSAEFAULT, FALSE);
    const ULONG_PTR status = detail::Load(lpOverlapped->Internal);
    if (status == detail::kStatusPending) return Fail(WSA_IO_INCOMPLETE, FALSE);
    *lpcbTransfer = static_cast<DWORD>(detail::Load(lpOverlapped->InternalHigh));
    *lpdwFlags = 0;
    if (status != 0) return Fail(static_cast<int>(status), FALSE);
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    SocketPtr r = detail::FindSocket(reinterpret_cast<SOCKET>(hFile));
    if (!r) return Fail(WSA_INVALID_HANDLE, FALSE);
    std::lock_guard lock(r->mutex);
    if (!r->io || detail::CancelAll(*r->io, lpOverlapped) == 0) return Fail(static_cast<int>(ERROR_NOT_FOUND), FALSE);
    return TRUE;
}

}  // namespace win32
