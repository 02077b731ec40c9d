// The host-visible UDP endpoint: its members, its receive step in TSPoll and
// the dispatching of its queued events. Everything of a UDP endpoint runs on
// the script's thread (its methods, TSPoll's receive step, its dispatcher),
// so its instance data needs no lock, but for what its I/O thread touches
// (io.socket and io.event; the ready links, under the ready list's lock);
// posting takes gEventQueueLock.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoSocket.h"
#include "platform/WinSock2.h"

// Bits of UDPEndpointData::state.
inline constexpr uint32_t kUDPOpen = 0x1;   // a socket exists
inline constexpr uint32_t kUDPBound = 0x2;  // the socket is bound

inline constexpr int32_t kFetchBufferSize = 65535;

// Receiving takes at most this many datagrams per endpoint per TSPoll, and
// only while more event records are free than the share kept for the other
// endpoints: a flood cannot keep one poll running, nor take every record.
inline constexpr int kMaxDatagramsPerPoll = 64;
inline constexpr int kEventsKeptForOthers = 256;

enum UDPEndpointEventCode : int32_t {
    kDatagramReceivedEvent = 0,
    kUDPErrorEvent = 1,
    kDeferredWriteEvent = 2,
};

struct UDPEndpointData {
    REALobject hostObject;    // not a counted reference
    REALstring localAddress;  // one reference held, or null
    int32_t localPort;
    bool useLocalAddress;
    int32_t lastErrorCode;
    int32_t pendingWrites;
    uint32_t state;
    bool dontRoute;
    REALproc onOpen;
    REALproc onClose;
    REALproc onDatagramReceived;
    REALproc onError;
    REALproc onBound;
    unsigned char* fetchBuffer;  // kFetchBufferSize bytes, owned
    win32::SOCKET socket;        // 0 when there is none
    // While bound, the socket is served by an I/O thread (engine/IoSocket.h),
    // which puts the endpoint on the list of ready ones when FD_READ comes; a
    // poll reads only those. watched is false when the socket could not be
    // handed to a thread: it is then read at every poll.
    IoSocket io;
    bool watched;
    bool ready;  // on the ready list, or taken off it by a poll not done with it
    UDPEndpointData* nextReady;
    // A datagram read into fetchBuffer that found no datagram object or no
    // memory for its copy: it is handed over first on a later poll, so
    // nothing read is lost. Dropped with the socket.
    bool holding;
    int32_t heldLength;
    uint32_t heldAddress;  // network byte order
    uint16_t heldPort;     // host byte order
    EventOwner events;
};

extern ClassDefinition gUDPEndpointClass;

UDPEndpointData* UDPEndpointDataOf(REALobject endpoint);

// Registration: the list of live endpoints starts empty.
void CreateUDPEndpointList();

// TSPoll's receive step: every listed endpoint takes what waits on its socket.
void PollUDPEndpoints();
// One endpoint's share of that step; true when it found the socket empty.
bool ReceiveDatagrams(UDPEndpointData* data);

// An I/O thread: datagrams wait on the endpoint's socket (FD_READ came), or
// the script's thread: it has more than one poll took.
void MarkReady(UDPEndpointData* data);
// The script's thread, once the I/O thread is done with the socket: off the
// ready list.
void ForgetReady(UDPEndpointData* data);
// Endpoints whose socket no I/O thread watches, read at every poll.
void CountUnwatched(int change);

// Raises the queued event of a record of kind kUDPEndpointKind.
void DispatchUDPEndpoint(SocketEvent* record);

// Posting. A deferred write's event takes a reference of its own to the
// datagram and is owed like any other while no record is free; only without
// memory to owe it is the datagram not sent, and LastErrorCode says so.
void PostUDPError(UDPEndpointData* data, int32_t code);
void PostDeferredWrite(UDPEndpointData* data, REALobject datagram);

// For tests: live endpoints.
int32_t UDPEndpointCount();
