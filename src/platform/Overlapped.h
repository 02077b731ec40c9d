// Internal: the overlapped operations of one socket associated with a port.
#pragma once

#include <deque>
#include <vector>

#include "platform/CompletionPort.h"
#include "platform/SocketRecord.h"

namespace win32::detail {

struct PendingIo {
    OVERLAPPED* overlapped;
    std::vector<WSABUF> buffers;  // a send's advance as the socket takes its bytes
    std::size_t next = 0;         // the first buffer not yet done with
    DWORD done = 0;               // bytes moved so far
    DWORD total = 0;
};

// Guarded by the record's mutex; the port is set once, at association.
struct PortLink {
    PortPtr port;
    ULONG_PTR key = 0;
    std::deque<PendingIo> receives;  // served in order, the first only
    std::deque<PendingIo> sends;
    std::deque<PendingIo> connects;  // at most one
    bool watched = false;            // the port's epoll reports the socket
    bool watchingWrites = false;     // and its writability
};

// Overlapped WSARecv and WSASend: 0 when done at once, else SOCKET_ERROR with
// WSA_IO_PENDING (a packet follows either way) or the error of a call that
// queues nothing.
int PostReceive(SocketRecord& record, const WSABUF* buffers, DWORD count, LPDWORD bytes, LPDWORD flags,
                OVERLAPPED* overlapped);
int PostSend(SocketRecord& record, const WSABUF* buffers, DWORD count, LPDWORD bytes, DWORD flags,
             OVERLAPPED* overlapped);
// The port's poller reports readiness of a socket it watches.
void ServiceOverlapped(SOCKET id);
// closesocket: what is pending completes as aborted, the port stops watching.
void AbortOverlapped(SocketRecord& record);

}  // namespace win32::detail
