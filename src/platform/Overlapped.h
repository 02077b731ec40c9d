// Internal: the overlapped operations of one socket associated with a port.
#pragma once

#include <cstdint>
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
    // Bytes or the stream's end may wait unseen: false only once a receive
    // found the socket drained and no report of readiness came since, so
    // that a zero read posted then is left to the next report.
    bool readable = true;
    std::uint64_t readReports = 0;  // reports of readiness so far
    bool ended = false;             // one reported the stream's end, a hang-up or an error
};

// Overlapped WSARecv and WSASend: 0 when done at once, else SOCKET_ERROR with
// WSA_IO_PENDING (a packet follows either way) or the error of a call that
// queues nothing.
int PostReceive(SocketRecord& record, const WSABUF* buffers, DWORD count, LPDWORD bytes, LPDWORD flags,
                OVERLAPPED* overlapped);
int PostSend(SocketRecord& record, const WSABUF* buffers, DWORD count, LPDWORD bytes, DWORD flags,
             OVERLAPPED* overlapped);
// The port's poller reports readiness of a socket it watches (epoll's events).
void ServiceOverlapped(SOCKET id, std::uint32_t reported);
// A receive of the record's own (WSARecv without OVERLAPPED) took `received`
// of `asked` bytes, or failed with the errno; `reports` is ReadReports(record)
// from before it began. Both under the record's mutex.
std::uint64_t ReadReports(const SocketRecord& record);
void NoteReceived(SocketRecord& record, long received, std::size_t asked, int error, std::uint64_t reports);
// shutdown of the reading side: pending receives wait for closesocket, and
// the port may stop watching the socket (true), which a shutdown that then
// fails undoes.
bool ShutOverlappedReceives(SocketRecord& record);
void WatchReceivesAgain(SocketRecord& record);
// closesocket: what is pending completes as aborted, the port stops watching.
void AbortOverlapped(SocketRecord& record);

}  // namespace win32::detail
