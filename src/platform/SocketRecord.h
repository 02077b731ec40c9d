// Internal: one socket of the stand-in and the table that maps handles to it.
// A call holds the record through a shared_ptr for its whole length, so a
// concurrent closesocket only unlists the handle; the system socket is released
// when the last user lets go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/WinSock2.h"

namespace win32::detail {

class EventObject;
struct PortLink;

enum class Phase { kFresh, kConnecting, kConnected, kListening, kFailed };

// Event selection of one socket; guarded by the record's mutex.
struct Selection {
    std::shared_ptr<EventObject> event;
    LONG mask = 0;
    LONG enabled = 0;   // selected events that may be recorded now
    LONG recorded = 0;  // recorded and not yet enumerated
    int errors[FD_MAX_EVENTS] = {};
    std::uint32_t interest = 0;  // readiness watched on the event's poller
    bool registered = false;
    bool inherited = false;  // an accepted socket's, taken over from its listener
};

struct SocketRecord {
    SocketRecord(int fd, int type);
    ~SocketRecord();
    SocketRecord(const SocketRecord&) = delete;
    SocketRecord& operator=(const SocketRecord&) = delete;

    bool IsStream() const { return type == SOCK_STREAM; }

    const int fd;
    const int type;  // SOCK_STREAM, SOCK_DGRAM or SOCK_RAW
    SOCKET handle = 0;
    std::atomic<bool> closed{false};

    std::mutex mutex;  // guards everything below
    bool nonBlocking = false;
    bool bound = false;
    // Bound to any address and port 0 (a stream socket): the system's bind
    // is made by the first call that needs the port (listen, getsockname);
    // a connect lets the system choose it with the whole address pair.
    bool bindDeferred = false;
    Phase phase = Phase::kFresh;
    int pendingError = 0;            // answered once by SO_ERROR
    int unreportedConnectError = 0;  // a refusal Linux gave at once, kept for FD_CONNECT
    int connectionError = 0;         // reset or abort: every later receive and send fails with it
    int closeCode = 0;               // what FD_CLOSE carries after connectionError
    bool peerClosed = false;         // the peer's FIN was seen
    bool hangUp = false;             // both directions are down: readiness is checked by calls only
    bool shutRead = false;
    bool shutWrite = false;
    Selection sel;
    std::unique_ptr<PortLink> io;  // set when the socket is associated with a completion port
};

using SocketPtr = std::shared_ptr<SocketRecord>;

SOCKET AddSocket(const SocketPtr& record);
// The record of `s` for a call, or null with the thread's error set
// (WSANOTINITIALISED before start-up, WSAENOTSOCK for an unknown handle).
SocketPtr UseSocket(SOCKET s);
SocketPtr FindSocket(SOCKET s);
SocketPtr TakeSocket(SOCKET s);  // unlists the handle
// Calls `visit` for every listed socket, with the table locked for reading
// (`visit` must not list or unlist sockets).
template <class Visit>
void ForEachSocket(Visit visit);
void VisitSockets(void (*visit)(const SocketRecord&, void*), void* context);
std::size_t SocketCount();
std::size_t DescriptorCount();

template <class Visit>
void ForEachSocket(Visit visit) {
    VisitSockets([](const SocketRecord& record, void* context) { (*static_cast<Visit*>(context))(record); }, &visit);
}

}  // namespace win32::detail
