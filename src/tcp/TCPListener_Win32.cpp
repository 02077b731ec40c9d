#include "tcp/TCPListener_Win32.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/AddressText.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "engine/IoSocket.h"
#include "platform/WinSock2.h"
#include "tcp/EngineErrors.h"
#include "tcp/TCPEvents.h"

using namespace win32;

namespace {

constexpr int32_t kBadAddress = -3150;

// The connections waiting in the backlog go with the socket. Under poolLock,
// so a drain on the other thread never accepts on a closed handle.
void CloseListenerSocket(TCPListenerData* data) {
    std::lock_guard<std::mutex> guard(data->poolLock);
    SOCKET s = data->io.socket.exchange(0);
    if (s) closesocket(s);
    data->state = 0;
    data->pendingAccepts = 0;
}

bool Abandon(TCPListenerData* data) {
    IoDetach(&data->io);
    CloseListenerSocket(data);
    return false;
}

bool AbandonWithError(TCPListenerData* data, int32_t code) {
    PostListenerError(data, code);
    return Abandon(data);
}

int32_t LastError() { return MapSocketError(WSAGetLastError()); }

// All local addresses, unless the script asked for one: then only that one,
// and an address that is not dotted text is refused rather than widened.
bool ListenAddress(TCPListenerData* data, win32::u_long* address) {
    *address = INADDR_ANY;
    if (!data->useLocalAddress || HostStringLength(data->localAddress) == 0) return true;
    *address = ParseDottedAddress(HostStringText(data->localAddress));
    return *address != INADDR_NONE;
}

// True when FD_ACCEPT was reported.
bool TakeAcceptNotice(TCPListenerData* data) {
    SOCKET s = data->io.socket.load();
    if (!s || WSAEnumNetworkEvents(s, data->io.event, &data->io.networkEvents) != 0) {
        // A failed enumeration is dropped; the event object must not stay set.
        WSAResetEvent(data->io.event);
        return false;
    }
    return (data->io.networkEvents.lNetworkEvents & FD_ACCEPT) != 0;
}

bool DrainBacklog(TCPListenerData* data);

// Wine 8 sometimes records no further FD_ACCEPT after a drain while
// connections wait, although accept re-enables it on Windows. After each
// drain the group thread therefore looks again a few times at growing intervals
// (10 ms to 640 ms, about 3 s in all) before it sleeps without a time-out: a
// burst that lost its notice is still served, an idle listener soon costs
// nothing, and a notice that arrives is served as before. The stand-in never
// loses the notice, so the Linux build keeps the plain wait.
class AcceptBackstop {
public:
    explicit AcceptBackstop(int& looks) : looks_(looks) {}
    void Rearm() {
        if (kWanted) looks_ = 0;
    }
    // Until the next look while nothing is pending in the backlog.
    uint32_t Timeout() const {
        if (kWanted && looks_ < kLooks) return kFirstLookMs << std::min(looks_, kDoublings);
        return WSA_INFINITE;
    }
    // A look that came due with nothing pending: time to look.
    bool Due() { return looks_ < kLooks && ++looks_ > 0; }

    static constexpr int kLooks = 10;

private:
#ifdef _WIN32
    static constexpr bool kWanted = true;
#else
    static constexpr bool kWanted = false;
#endif
    static constexpr uint32_t kFirstLookMs = 10;
    static constexpr int kDoublings = 6;
    int& looks_;
};

// A connection waits in the backlog: the listening socket reads as ready.
bool ConnectionWaiting(TCPListenerData* data) {
#ifdef _WIN32
    SOCKET s = data->io.socket.load();
    if (!s) return false;
    ::fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    ::timeval now{0, 0};
    return ::select(0, &ready, nullptr, nullptr, &now) == 1;
#else
    (void)data;
    return false;
#endif
}

// Connections that found no free request or event record wait in the
// backlog and are tried again every kListenerLookMs ms; with none waiting,
// only FD_ACCEPT or the backstop's looks bring the group thread here. (A
// request coming back is offered the backlog on the script's thread, which
// sets the event if connections are left over.)
uint32_t ServeListener(void* owner, bool signalled) {
    TCPListenerData* data = static_cast<TCPListenerData*>(owner);
    AcceptBackstop backstop(data->backstopLooks);
    bool notice = signalled && TakeAcceptNotice(data);
    bool looked = !signalled && backstop.Due() && ConnectionWaiting(data);
    if (notice || looked) backstop.Rearm();
    if (notice || looked || HasPendingAccepts(data)) DrainBacklog(data);
    return HasPendingAccepts(data) ? kListenerLookMs : backstop.Timeout();
}

enum class Accepted { kOne, kNoneWaiting, kNoRoom, kFailed };

// Under poolLock: one waiting connection into a pooled request, its event queued.
Accepted AcceptOne(TCPListenerData* data, SOCKET listening) {
    if (!data->freeRequests) {
        data->requestsShort = true;
        return Accepted::kNoRoom;
    }
    // Without a record the listener is given a turn at the next ones to
    // come free, so busy endpoints cannot keep its connections waiting.
    SocketEvent* record = AcquireEventFor(&data->events, true);
    if (!record) return Accepted::kNoRoom;
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET s = accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) {
        ReleaseEvent(record);
        return WSAGetLastError() == WSAEWOULDBLOCK ? Accepted::kNoneWaiting : Accepted::kFailed;
    }
    REALobject request = data->freeRequests;
    ConnectionRequestData* filled = RequestData(request);
    data->freeRequests = filled->nextFree;
    filled->nextFree = nullptr;
    filled->pooled = false;
    filled->addressKind = kIPv4AddressKind;
    filled->socket = s;
    filled->peerAddress = peer.sin_addr.s_addr;
    PostNewConnection(data, request, record);
    return Accepted::kOne;
}

}  // namespace

void InitListenerEngine(TCPListenerData* data) {
    data->io.owner = data;
    data->io.serve = ServeListener;
    // Its wait failing is not reported: the listener has no thread's error
    // to offer, and a connection waits in the backlog meanwhile.
    data->io.failed = nullptr;
    data->backstopLooks = AcceptBackstop::kLooks;
    data->io.event = CreateEngineEvent();
    if (data->io.event == WSA_INVALID_EVENT) PostListenerError(data, EngineFailureCode(WSAGetLastError()));
}

void DestroyListenerEngine(TCPListenerData* data) {
    IoDetach(&data->io);
    if (data->state & kListenerSocketOpen) CloseListenerSocket(data);
    IoRelease(&data->io);
}

namespace {

bool Listen(TCPListenerData* data, int32_t port) {
    if (data->state & kListening) StopListening(data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        PostListenerError(data, LastError());
        return false;
    }
    data->io.socket = s;
    data->state |= kListenerSocketOpen;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
    if (!ListenAddress(data, &local.sin_addr.s_addr)) return AbandonWithError(data, kBadAddress);
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return AbandonWithError(data, LastError());
    }
    data->state |= kListening;
    sockaddr_in bound{};
    int length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return AbandonWithError(data, LastError());
    data->port = ntohs(bound.sin_port);
    win32::u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return AbandonWithError(data, LastError());
    if (listen(s, kListenBacklog) != 0) return AbandonWithError(data, LastError());
    data->backstopLooks = AcceptBackstop::kLooks;
    if (int error = IoAttach(&data->io); error != 0) return AbandonWithError(data, EngineFailureCode(error));
    if (WSAEventSelect(s, data->io.event, FD_ACCEPT) != 0) return AbandonWithError(data, LastError());
    return true;
}

}  // namespace

// Memory that runs out (the address's text, a thread) ends the attempt
// with -3211.
bool StartListening(TCPListenerData* data, int32_t port) {
    try {
        return Listen(data, port);
    } catch (...) { return AbandonWithError(data, kNotEnoughMemory); }
}

void StopListening(TCPListenerData* data) {
    IoDetach(&data->io);
    CloseListenerSocket(data);
    // Nothing is accepted until it listens again.
    CancelReservation(&data->events);
}

namespace {

// Drains the backlog while a request and an event record are free, until
// accept would block: every connection that reached the backlog is offered
// once, however the notices came. What is left waits for the next wake or
// the next returned request. True when connections may be left.
bool DrainBacklog(TCPListenerData* data) {
    std::lock_guard<std::mutex> guard(data->poolLock);
    SOCKET listening = data->io.socket.load();
    if (!listening) return false;
    data->pendingAccepts = 1;
    // Bounded: each round takes a request out of the pool.
    for (int round = 0; round <= kMostRequests; ++round) {
        switch (AcceptOne(data, listening)) {
            case Accepted::kOne: continue;
            case Accepted::kNoneWaiting: data->pendingAccepts = 0; return false;
            case Accepted::kNoRoom:
            case Accepted::kFailed:  // tried again on the next wake
                return true;
        }
    }
    return true;
}

}  // namespace

// The script's thread: connections left over are the group thread's to
// retry, and it may be asleep with no time-out.
void AcceptPending(TCPListenerData* data) {
    if (DrainBacklog(data)) WSASetEvent(data->io.event);
}

void ReturnRequest(TCPListenerData* data, REALobject request) {
    if (!request) return;
    ConnectionRequestData* cleared = RequestData(request);
    CloseRequestSocket(cleared);
    cleared->addressKind = kIPv4AddressKind;
    cleared->peerAddress = 0;
    std::lock_guard<std::mutex> guard(data->poolLock);
    if (cleared->pooled) return;
    cleared->pooled = true;
    cleared->nextFree = data->freeRequests;
    data->freeRequests = request;
}

bool HasPendingAccepts(TCPListenerData* data) {
    std::lock_guard<std::mutex> guard(data->poolLock);
    return data->pendingAccepts > 0;
}

bool TakeRequestShortage(TCPListenerData* data) {
    std::lock_guard<std::mutex> guard(data->poolLock);
    return std::exchange(data->requestsShort, false);
}

void CloseRequestSocket(ConnectionRequestData* request) {
    SOCKET s = request->socket.exchange(0);
    if (s) closesocket(s);
}
