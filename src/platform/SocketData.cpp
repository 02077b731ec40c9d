// Moving data: send, receive and their datagram and buffer-list forms.
#include "platform/LinuxNet.h"

#include <sys/uio.h>

#include <atomic>
#include <vector>

#include "platform/PlatformTesting.h"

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

// Negative, so that a receive of 0 bytes, the end of a stream or an empty datagram, is not taken
// for a failure.
constexpr long kFailed = -1;

// The test control of datagram sends.
std::atomic<bool> gDatagramSendsBlocked{false};
std::atomic<int> gBlockedDatagramSends{0};
// recvfrom calls on datagram sockets, for tests of who reads when.
std::atomic<std::uint64_t> gDatagramReceives{0};

// Windows flags to local ones; -1 for a flag the stand-in does not offer.
int LocalFlags(int flags) {
    // Any bit besides these two refuses the whole call, so a caller is not left believing that an
    // ignored flag took effect.
    if ((flags & ~(MSG_OOB | MSG_PEEK)) != 0) return -1;
    return ((flags & MSG_OOB) != 0 ? ::MSG_OOB : 0) | ((flags & MSG_PEEK) != 0 ? ::MSG_PEEK : 0);
}

}  // namespace

// Errors after which a stream cannot go on. The send and receive paths below ask this for streams
// only; on a datagram socket the same error fails just the one call.
bool IsConnectionLoss(int error) {
    return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ECONNABORTED || error == ENETRESET ||
           error == EHOSTUNREACH || error == ENETUNREACH || error == ENETDOWN;
}

// The first check that applies names the error, so a stream that is not connected answers
// WSAENOTCONN even when its write side is shut down as well. Without any obstacle the result is
// `connectionError`, which is 0 while no loss is recorded.
int SendBlocker(SocketRecord& r) {
    Settle(r);
    if (r.IsStream() && r.phase != Phase::kConnected) return WSAENOTCONN;
    if (r.shutWrite) return WSAESHUTDOWN;
    return r.connectionError;
}

int ReceiveBlocker(SocketRecord& r, bool takeArrivedReset) {
    Settle(r);
    if (takeArrivedReset) NoteArrivedReset(r);
    if (r.IsStream() && r.phase != Phase::kConnected) return WSAENOTCONN;
    // A datagram socket without a local address has nowhere to receive. SendBuffers sets `bound`
    // after a successful send, since the system then has picked a local port.
    if (!r.IsStream() && !r.bound) return WSAEINVAL;
    if (r.shutRead) return WSAESHUTDOWN;
    return r.connectionError;
}

namespace {

// Bytes sent, or kFailed with the thread's error set.
long SendBuffers(SocketRecord& r, ::iovec* iov, std::size_t count, int flags, const ::sockaddr_in* to) {
    const int localFlags = LocalFlags(flags);
    if (localFlags < 0) return Fail(WSAEOPNOTSUPP, kFailed);
    {
        // Held for the check only and released before the system call, so a send that blocks does
        // not keep other threads from using or closing the socket.
        std::lock_guard lock(r.mutex);
        if (int blocker = SendBlocker(r); blocker != 0) return Fail(blocker, kFailed);
    }
    ::msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // A stream has its peer already, so a destination is passed on for the other socket types
    // only.
    if (to != nullptr && !r.IsStream()) {
        msg.msg_name = const_cast<::sockaddr_in*>(to);
        msg.msg_namelen = sizeof *to;
    }
    // MSG_NOSIGNAL turns a write to a broken stream into an EPIPE error; without it SIGPIPE would
    // by default end the process.
    const ssize_t sent = r.type == SOCK_RAW ? RawSend(r, &msg, localFlags | MSG_NOSIGNAL)
                                            : ::sendmsg(r.fd, &msg, localFlags | MSG_NOSIGNAL);
    // Copied at once, because locking and the calls below may change errno.
    const int error = errno;
    std::lock_guard lock(r.mutex);
    if (sent >= 0) {
        r.bound = true;
        return static_cast<long>(sent);
    }
    if (error == EAGAIN) {
        // The caller is expected to wait for room now, so FD_WRITE has to be able to fire again.
        Reenable(r, FD_WRITE);
        return Fail(WSAEWOULDBLOCK, kFailed);
    }
    // Another thread closed the socket while the mutex was free. The caller learns that its call
    // was interrupted, not whatever error the system gave.
    if (r.closed) return Fail(WSAEINTR, kFailed);
    if (r.IsStream() && IsConnectionLoss(error)) {
        // Recording the loss makes later calls fail in SendBlocker or ReceiveBlocker. The answer
        // comes from the record and not from WsaFromErrno, which would turn EPIPE into
        // WSAESHUTDOWN.
        NoteConnectionLoss(r, error);
        Refresh(r);
        return Fail(r.connectionError, kFailed);
    }
    return Fail(WsaFromErrno(error), kFailed);
}

// The room offered over all buffers, for example 150 for buffers of 100 and 50 bytes. NoteReceived
// gets it next to the count really received.
std::size_t Asked(const ::iovec* iov, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += iov[i].iov_len;
    return total;
}

// Bytes received (0 at the end of a stream), or kFailed with the thread's error set.
// Every receive call re-enables FD_READ, whatever its outcome.
long ReceiveBuffers(SocketRecord& r, ::iovec* iov, std::size_t count, int flags, ::sockaddr_in* from) {
    const int localFlags = LocalFlags(flags);
    if (localFlags < 0) return Fail(WSAEOPNOTSUPP, kFailed);
    std::uint64_t reports = 0;
    {
        std::lock_guard lock(r.mutex);
        if (int blocker = ReceiveBlocker(r); blocker != 0) {
            Reenable(r, FD_READ);
            return Fail(blocker, kFailed);
        }
        // Taken under the mutex before the receive and handed to NoteReceived afterwards, because
        // the mutex is free in between and the record may change meanwhile.
        reports = ReadReports(r);
    }
    ::msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (from != nullptr) {
        msg.msg_name = from;
        msg.msg_namelen = sizeof *from;
    }
    const ssize_t received = r.type == SOCK_RAW ? RawReceive(r, &msg, localFlags) : ::recvmsg(r.fd, &msg, localFlags);
    const int error = errno;
    std::lock_guard lock(r.mutex);
    // Has to come before the error is chosen below, which prefers the recorded `connectionError`
    // to a plain translation.
    if (received < 0 && r.IsStream() && IsConnectionLoss(error)) NoteConnectionLoss(r, error);
    // Skipped for MSG_PEEK, which leaves the bytes in the socket, and for MSG_OOB, which reads
    // outside the normal stream.
    if (localFlags == 0) NoteReceived(r, static_cast<long>(received), Asked(iov, count), error, reports);
    Reenable(r, FD_READ);
    if (received < 0) {
        if (error == EAGAIN) return Fail(WSAEWOULDBLOCK, kFailed);
        if (r.closed) return Fail(WSAEINTR, kFailed);
        return Fail(r.connectionError != 0 ? r.connectionError : WsaFromErrno(error), kFailed);
    }
    // A close by another thread can end a waiting receive with 0 bytes. Without this check the
    // caller would take it for an orderly end of the stream.
    if (received == 0 && r.closed) return Fail(WSAEINTR, kFailed);
    // Linux ends a reset stream as if closed once its error was taken.
    if (received == 0 && r.IsStream() && r.connectionError != 0) return Fail(r.connectionError, kFailed);
    // Windows does not cut a datagram short silently: the caller learns it was longer.
    if (!r.IsStream() && (msg.msg_flags & MSG_TRUNC) != 0) return Fail(WSAEMSGSIZE, kFailed);
    return static_cast<long>(received);
}

// The buffer list of WSASend or WSARecv as a local one; short lists stay on the stack.
class BufferList {
public:
    // False for a missing or empty list, or for a null buffer with a length; the callers answer
    // WSAEFAULT. A null buffer of length 0 is accepted.
    bool Fill(const WSABUF* buffers, DWORD count) {
        if (buffers == nullptr || count == 0) return false;
        // Must run before Data(count) takes the pointer, as resizing moves the storage. A list of
        // 4 stays in `small_`; one of 5 goes to `large_`.
        if (count > kStackBuffers) large_.resize(count);
        ::iovec* out = Data(count);
        for (DWORD i = 0; i < count; ++i) {
            if (buffers[i].buf == nullptr && buffers[i].len != 0) return false;
            out[i].iov_base = buffers[i].buf;
            out[i].iov_len = buffers[i].len;
        }
        // Set last, so a list that was refused part way keeps the size it had before.
        count_ = count;
        return true;
    }
    ::iovec* Data() { return Data(count_); }
    std::size_t Size() const { return count_; }

private:
    static constexpr DWORD kStackBuffers = 4;
    ::iovec* Data(std::size_t count) { return count > kStackBuffers ? large_.data() : small_; }

    ::iovec small_[kStackBuffers]{};
    std::vector<::iovec> large_;
    std::size_t count_ = 0;
};

// A negative length has to be caught here, before the callers cast it to size_t, where -1 would
// become the largest possible size. A null buffer is fine when its length is 0.
bool BadBuffer(const char* buf, int len) { return len < 0 || (buf == nullptr && len > 0); }

// The thread's error is already set when `bytes` is negative. The narrowing loses nothing, since
// the callers pass a single buffer whose length was an int.
int Result(long bytes) { return bytes < 0 ? SOCKET_ERROR : static_cast<int>(bytes); }

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::Fail;
using detail::SocketPtr;

int send(SOCKET s, const char* buf, int len, int flags) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (detail::BadBuffer(buf, len)) return Fail(WSAEFAULT, SOCKET_ERROR);
    ::iovec iov{const_cast<char*>(buf), static_cast<std::size_t>(len)};
    return detail::Result(detail::SendBuffers(*r, &iov, 1, flags, nullptr));
}

int recv(SOCKET s, char* buf, int len, int flags) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (detail::BadBuffer(buf, len)) return Fail(WSAEFAULT, SOCKET_ERROR);
    ::iovec iov{buf, static_cast<std::size_t>(len)};
    return detail::Result(detail::ReceiveBuffers(*r, &iov, 1, flags, nullptr));
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (detail::BadBuffer(buf, len)) return Fail(WSAEFAULT, SOCKET_ERROR);
    ::sockaddr_in remote;
    // For a stream `to` is ignored and `tolen` is not even checked. Without an address a datagram
    // goes to the peer the socket is connected to, if there is one.
    const bool addressed = to != nullptr && !r->IsStream();
    if (addressed) {
        if (int error = detail::ToLocal(to, tolen, remote); error != 0) return Fail(error, SOCKET_ERROR);
        // Runs before the test's block is looked at, so a destination is checked even when the
        // send is then refused.
        detail::GuardDestination(remote.sin_addr.s_addr, r->type == SOCK_RAW ? "a ping" : "a send");
    }
    // Answered before SendBuffers, so nothing reaches the system and the record stays as it is.
    // Calls with bad arguments returned earlier and are not counted.
    if (!r->IsStream() && detail::gDatagramSendsBlocked.load()) {
        detail::gBlockedDatagramSends.fetch_add(1);
        return Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
    }
    ::iovec iov{const_cast<char*>(buf), static_cast<std::size_t>(len)};
    return detail::Result(detail::SendBuffers(*r, &iov, 1, flags, addressed ? &remote : nullptr));
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (detail::BadBuffer(buf, len)) return Fail(WSAEFAULT, SOCKET_ERROR);
    const bool wantsSender = from != nullptr && !r->IsStream();
    // Checked before receiving: a datagram taken from the socket could not be put back if its
    // sender then had no room.
    if (wantsSender && (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in))))
        return Fail(WSAEFAULT, SOCKET_ERROR);
    ::sockaddr_in sender{};
    ::iovec iov{buf, static_cast<std::size_t>(len)};
    // Counts the attempt, so calls that end in WSAEWOULDBLOCK are included.
    if (!r->IsStream()) detail::gDatagramReceives.fetch_add(1);
    long received = detail::ReceiveBuffers(*r, &iov, 1, flags, wantsSender ? &sender : nullptr);
    // A datagram too long for the buffer still names its sender.
    if (wantsSender && (received >= 0 || WSAGetLastError() == WSAEMSGSIZE)) detail::FromLocal(sender, from, fromlen);
    return detail::Result(received);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (lpCompletionRoutine != nullptr) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    // The overlapped form branches off before the checks below, so the demand for a non-null byte
    // count holds for immediate sends only.
    if (lpOverlapped != nullptr)
        return detail::PostSend(*r, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped);
    detail::BufferList buffers;
    if (lpNumberOfBytesSent == nullptr || !buffers.Fill(lpBuffers, dwBufferCount)) return Fail(WSAEFAULT, SOCKET_ERROR);
    long sent = detail::SendBuffers(*r, buffers.Data(), buffers.Size(), static_cast<int>(dwFlags), nullptr);
    // On failure the caller's byte count is left unwritten.
    if (sent < 0) return SOCKET_ERROR;
    *lpNumberOfBytesSent = static_cast<DWORD>(sent);
    return 0;
}

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (lpCompletionRoutine != nullptr) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
    // As in WSASend, an overlapped receive leaves before the pointer checks, which apply to the
    // immediate form.
    if (lpOverlapped != nullptr)
        return detail::PostReceive(*r, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped);
    detail::BufferList buffers;
    if (lpNumberOfBytesRecvd == nullptr || lpFlags == nullptr || !buffers.Fill(lpBuffers, dwBufferCount))
        return Fail(WSAEFAULT, SOCKET_ERROR);
    // `lpFlags` works both ways: it brings the request's flags in and is cleared once the receive
    // succeeds. After a failure it keeps what the caller put there.
    long received = detail::ReceiveBuffers(*r, buffers.Data(), buffers.Size(), static_cast<int>(*lpFlags), nullptr);
    if (received < 0) return SOCKET_ERROR;
    *lpNumberOfBytesRecvd = static_cast<DWORD>(received);
    *lpFlags = 0;
    return 0;
}

}  // namespace win32

namespace platform_testing {

// The counter is cleared before the switch changes, so a send refused after blocking starts is not
// wiped out. Unblocking clears it too: read BlockedDatagramSends first.
void BlockDatagramSends(bool blocked) {
    win32::detail::gBlockedDatagramSends.store(0);
    win32::detail::gDatagramSendsBlocked.store(blocked);
}

int BlockedDatagramSends() { return win32::detail::gBlockedDatagramSends.load(); }

// Never reset here, so a test compares two readings.
std::uint64_t DatagramReceiveCalls() { return win32::detail::gDatagramReceives.load(); }

}  // namespace platform_testing
