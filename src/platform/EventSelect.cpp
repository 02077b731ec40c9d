#include "platform/EventSelect.h"
#include "platform/LinuxNet.h"

#include <atomic>
#include <bit>

#include "platform/PlatformTesting.h"
#include "platform/SocketErrors.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

constexpr std::uint32_t kIn = EPOLLIN;
constexpr std::uint32_t kOut = EPOLLOUT;
constexpr std::uint32_t kRdHup = EPOLLRDHUP;
constexpr std::uint32_t kErr = EPOLLERR;
constexpr std::uint32_t kHup = EPOLLHUP;

std::atomic<bool> gReportCloseEarly{false};

int BitOf(LONG event) { return std::countr_zero(static_cast<std::uint32_t>(event)); }

// Records `event` if it is selected and enabled; it stays disabled until its
// re-enabling call (FD_CONNECT and FD_CLOSE have none: once per selection).
void Record(SocketRecord& r, LONG event, int error, LONG& newly) {
    Selection& sel = r.sel;
    if ((sel.mask & sel.enabled & event) == 0) return;
    sel.enabled &= ~event;
    sel.recorded |= event;
    sel.errors[BitOf(event)] = error;
    newly |= event;
}

int PendingBytes(int fd) {
    int count = 0;
    return ::ioctl(fd, lnx::kFionRead, &count) == 0 ? count : 0;
}

int TakeSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, lnx::kSolSocket, lnx::kSoError, &error, &length);
    return error;
}

// FD_CLOSE's code for a connection that did not end gracefully.
int CloseCodeFor(int localError) {
    switch (localError) {
        case ECONNRESET: return WSAECONNRESET;
        case ENETDOWN: return WSAENETDOWN;
        default: return WSAECONNABORTED;
    }
}

bool HasPeer(int fd) {
    ::sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &length) == 0;
}

void FinishConnect(SocketRecord& r, std::uint32_t rev, LONG& newly) {
    int error = TakeSocketError(r.fd);
    if (error == 0 && ((rev & kHup) == 0 || HasPeer(r.fd))) {
        r.phase = Phase::kConnected;
        Record(r, FD_CONNECT, 0, newly);
        return;
    }
    r.phase = Phase::kFailed;
    r.pendingError = WsaFromErrno(error == 0 ? ECONNREFUSED : error);
    Record(r, FD_CONNECT, r.pendingError, newly);
}

void ApplyConnected(SocketRecord& r, std::uint32_t rev, LONG& newly) {
    if ((rev & kErr) != 0 && r.connectionError == 0) {
        int error = TakeSocketError(r.fd);
        NoteConnectionLoss(r, error == 0 ? ECONNRESET : error);
    }
    if ((rev & kHup) != 0) r.hangUp = true;
    if ((rev & kRdHup) != 0 && !r.shutRead) r.peerClosed = true;
    if (r.connectionError != 0) {
        Record(r, FD_CLOSE, r.closeCode, newly);  // a reset is reported at once
        return;
    }
    if (!r.shutRead && r.peerClosed) {
        // The peer is done: FD_CLOSE only once every byte before its FIN was
        // received, unless a test asks for it at once as Windows may report it.
        // The bytes waiting decide, not the report: one taken while FD_READ
        // was not watched (and enabled since, by a receive that raced it)
        // lacks EPOLLIN, and the socket is not watched after it.
        bool data = PendingBytes(r.fd) > 0;
        if (data) Record(r, FD_READ, 0, newly);
        if (!data || gReportCloseEarly.load()) Record(r, FD_CLOSE, 0, newly);
    } else if (!r.shutRead && (rev & kIn) != 0 && (r.sel.mask & r.sel.enabled & FD_READ) != 0 &&
               PendingBytes(r.fd) > 0) {
        // The poller's report may predate a receive that took every byte;
        // FD_READ means bytes wait now. Not enabled, it could not be recorded:
        // the bytes are not counted.
        Record(r, FD_READ, 0, newly);
    }
    if ((rev & kOut) != 0) Record(r, FD_WRITE, 0, newly);
}

void ApplyStream(SocketRecord& r, std::uint32_t rev, LONG& newly) {
    switch (r.phase) {
        case Phase::kListening:
            if ((rev & kIn) != 0) Record(r, FD_ACCEPT, 0, newly);
            return;
        case Phase::kConnecting:
            if ((rev & (kOut | kErr | kHup)) == 0) return;
            FinishConnect(r, rev, newly);
            if (r.phase == Phase::kConnected) ApplyConnected(r, rev, newly);
            return;
        case Phase::kConnected: ApplyConnected(r, rev, newly); return;
        default: return;
    }
}

void ApplyDatagram(SocketRecord& r, std::uint32_t rev, LONG& newly) {
    if ((rev & kErr) != 0) r.pendingError = WsaFromErrno(TakeSocketError(r.fd));
    if ((rev & kIn) != 0) Record(r, FD_READ, 0, newly);
    if ((rev & kOut) != 0) Record(r, FD_WRITE, 0, newly);
}

void Apply(SocketRecord& r, std::uint32_t rev, LONG& newly) {
    if (r.IsStream()) ApplyStream(r, rev, newly);
    else ApplyDatagram(r, rev, newly);
}

// What the event's poller must watch for the socket: only conditions whose event
// is enabled, so a waiter sleeps while nothing new can be recorded.
std::uint32_t Interest(const SocketRecord& r) {
    const Selection& sel = r.sel;
    const LONG armed = sel.mask & sel.enabled;
    if (!r.IsStream()) return ((armed & FD_READ) != 0 ? kIn : 0) | ((armed & FD_WRITE) != 0 ? kOut : 0);
    switch (r.phase) {
        case Phase::kListening: return (armed & FD_ACCEPT) != 0 ? kIn : 0;
        case Phase::kConnecting: return kOut;
        case Phase::kConnected: {
            // Hang-ups and resets stay readable for ever; calls look at them instead.
            if (r.hangUp || r.connectionError != 0) return 0;
            const bool reading = !r.peerClosed && !r.shutRead;
            std::uint32_t want = 0;
            if (reading && (armed & FD_READ) != 0) want |= kIn;
            if (reading && (armed & FD_CLOSE) != 0) want |= kRdHup;
            if ((armed & FD_WRITE) != 0) want |= kOut;
            return want;
        }
        default: return 0;  // an unconnected stream socket reads as hung up: nothing to watch
    }
}

// Updates what the poller watches. A condition whose event was just recorded stays
// watched until it fires once more unrecordable in a wait that could sleep, so a
// socket that is served at once costs no poller change (also when the waiter
// looks again, without a time-out, before serving it); conditions needed anew
// are added at once.
void Rewatch(SocketRecord& r, std::uint32_t wasted) {
    Selection& sel = r.sel;
    const std::uint32_t want = Interest(r);
    if (want == 0) {
        // A listener's FD_ACCEPT comes back with the accept its waiter makes
        // before it waits again: it stays watched meanwhile, unless it fired
        // for nothing. (A datagram's FD_READ waits for a receive on another
        // thread, after its waiter sleeps again: that one is dropped.)
        if (r.phase == Phase::kListening && sel.registered && (wasted & sel.interest) == 0) return;
        // Hang-ups and errors are reported even with nothing watched: drop the socket.
        if (sel.registered) sel.event->Unwatch(r.fd);
        sel.registered = false;
        sel.interest = 0;
        return;
    }
    const bool stale = (wasted & sel.interest) != 0;
    if (sel.registered && !stale && (want & ~sel.interest) == 0) return;
    const std::uint32_t next = stale || !sel.registered ? want : want | sel.interest;
    sel.event->Watch(r.fd, r.handle, next, sel.registered);
    sel.registered = true;
    sel.interest = next;
}

bool Pollable(const SocketRecord& r) {
    return !r.IsStream() || r.phase == Phase::kConnecting || r.phase == Phase::kConnected ||
           r.phase == Phase::kListening;
}

// Applies readiness, from the poller's report (`fromPoll`) or looked up now.
// Only a report that ended a wait that could sleep (`blocking`) drops what
// fired for nothing: a look without a time-out finds a socket whose event was
// just recorded and not yet served, and that look cannot spin.
void Evaluate(SocketRecord& r, std::uint32_t rev, bool fromPoll, bool blocking = true) {
    LONG newly = 0;
    std::uint32_t wasted = 0;
    if (fromPoll) {
        if (blocking) wasted = rev & (kIn | kOut | kRdHup) & ~Interest(r);  // fired for nothing recordable
        Apply(r, rev, newly);
    } else if (Pollable(r)) {
        ::pollfd p{r.fd, POLLIN | POLLOUT | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) >= 0) Apply(r, static_cast<std::uint16_t>(p.revents), newly);
    }
    Rewatch(r, wasted);
    if (newly != 0) r.sel.event->Set();
}

}  // namespace

void SelectOn(SocketRecord& r, const EventPtr& event, LONG mask, bool inherited) {
    const EventPtr old = r.sel.event;
    if (old && r.sel.registered) old->Unwatch(r.fd);
    // A waiter on the old event may be waiting for this socket: it wakes, unless
    // an accepted socket that stays open only leaves its listener's selection
    // (the listener's waiter waits for connections, not for this socket).
    const bool leavesListener = r.sel.inherited && !r.closed.load();
    if (old && (old != event || mask == 0) && !leavesListener) old->WakeWaiters();
    r.sel = Selection{};
    if (mask == 0 || !event) return;
    r.sel.event = event;
    r.sel.mask = mask;
    r.sel.enabled = mask;
    r.sel.inherited = inherited;
    if (!r.nonBlocking) {
        ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) | O_NONBLOCK);
        r.nonBlocking = true;
    }
    LONG newly = 0;
    if (r.unreportedConnectError != 0) {
        Record(r, FD_CONNECT, r.unreportedConnectError, newly);
        if (newly != 0) r.unreportedConnectError = 0;
    }
    if (newly != 0) event->Set();
    // An accepted socket that takes over FD_ACCEPT alone has nothing to record or watch.
    if (r.phase == Phase::kConnected && (mask & ~FD_ACCEPT) == 0) return;
    Evaluate(r, 0, false);
}

void Unselect(SocketRecord& r) { SelectOn(r, nullptr, 0); }

// Watching again is enough where the poller can see the condition: the kernel
// reports it at once if it holds, waking a waiter. A stream whose peer is done
// (or that hung up or was reset) is not watched, so it is looked at now.
void Reenable(SocketRecord& r, LONG events) {
    if (!r.sel.event) return;
    r.sel.enabled |= events & r.sel.mask;
    const bool unwatched = r.IsStream() && r.phase == Phase::kConnected &&
                           (r.peerClosed || r.hangUp || r.connectionError != 0);
    if (unwatched) Evaluate(r, 0, false);
    else Rewatch(r, 0);
}

void Refresh(SocketRecord& r) {
    if (r.sel.event) Evaluate(r, 0, false);
}

void Settle(SocketRecord& r) {
    if (r.phase != Phase::kConnecting) return;
    if (r.sel.event) {
        Evaluate(r, 0, false);
        return;
    }
    ::pollfd p{r.fd, POLLOUT, 0};
    LONG newly = 0;
    if (::poll(&p, 1, 0) > 0) ApplyStream(r, static_cast<std::uint16_t>(p.revents), newly);
}

void KeepConnectOutcome(SocketRecord& r, int wsaError) {
    r.phase = Phase::kFailed;
    r.pendingError = wsaError;
    r.unreportedConnectError = wsaError;
    if (!r.sel.event) return;
    LONG newly = 0;
    Record(r, FD_CONNECT, wsaError, newly);
    if (newly == 0) return;
    r.unreportedConnectError = 0;
    Evaluate(r, 0, false);
    r.sel.event->Set();
}

void NoteConnectionLoss(SocketRecord& r, int localError) {
    if (r.connectionError != 0) return;
    // Linux reports a reset that follows the peer's FIN as EPIPE; Windows
    // reports it as any other reset.
    if (localError == EPIPE) localError = ECONNRESET;
    r.connectionError = WsaFromErrno(localError);
    r.closeCode = CloseCodeFor(localError);
}

void NoteArrivedReset(SocketRecord& r) {
    if (!r.IsStream() || r.phase != Phase::kConnected || r.connectionError != 0) return;
    ::pollfd p{r.fd, 0, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLERR) == 0) return;
    const int error = TakeSocketError(r.fd);
    if (error == 0) return;
    NoteConnectionLoss(r, error);
    Refresh(r);
}

void TakeRecord(SocketRecord& r, WSANETWORKEVENTS& out) {
    Selection& sel = r.sel;
    out.lNetworkEvents = sel.recorded;
    for (int i = 0; i < FD_MAX_EVENTS; ++i) out.iErrorCode[i] = (sel.recorded >> i) & 1 ? sel.errors[i] : 0;
    sel.recorded = 0;
}

// A report may come from a poller the socket has just left: only a socket still
// watched is looked at.
void OnReadiness(SOCKET id, std::uint32_t revents, bool blocking) {
    SocketPtr record = FindSocket(id);
    if (!record) return;
    std::lock_guard lock(record->mutex);
    if (!record->sel.event || !record->sel.registered) return;
    Evaluate(*record, revents, true, blocking);
}

}  // namespace win32::detail

namespace win32 {

int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents) {
    detail::SocketPtr record = detail::UseSocket(s);
    if (!record) return SOCKET_ERROR;
    if ((lNetworkEvents & ~FD_ALL_EVENTS) != 0) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
    detail::EventPtr event;
    if (lNetworkEvents != 0) {
        event = detail::FindEvent(hEventObject);
        if (!event) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
    }
    std::lock_guard lock(record->mutex);
    detail::SelectOn(*record, event, lNetworkEvents);
    return 0;
}

// The event object is reset also when the socket is gone, so that a waiter that a
// closesocket woke does not find its event signalled for ever.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents) {
    if (!detail::SocketsStarted()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
    detail::EventPtr event;
    if (hEventObject != nullptr) {
        event = detail::FindEvent(hEventObject);
        if (!event) return detail::Fail(WSAEINVAL, SOCKET_ERROR);
    }
    detail::SocketPtr record = detail::FindSocket(s);
    if (!record) {
        if (event) event->Reset();
        return detail::Fail(WSAENOTSOCK, SOCKET_ERROR);
    }
    if (lpNetworkEvents == nullptr) return detail::Fail(WSAEFAULT, SOCKET_ERROR);
    std::lock_guard lock(record->mutex);
    // A caller that enumerates without waiting still learns what holds now.
    if (record->sel.recorded == 0) detail::Refresh(*record);
    detail::TakeRecord(*record, *lpNetworkEvents);
    if (event) event->Reset();
    return 0;
}

}  // namespace win32

namespace platform_testing {

void ReportCloseEarly(bool on) { win32::detail::gReportCloseEarly.store(on); }

}  // namespace platform_testing
