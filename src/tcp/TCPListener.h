// The host-visible class that waits for incoming TCP connections and hands
// each to the script as a pooled ConnectionRequest.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoSocket.h"
#include "platform/WinSock2.h"

// Bits of TCPListenerData::state.
inline constexpr uint32_t kListenerSocketOpen = 0x1;
inline constexpr uint32_t kListening = 0x2;

// Requests made with the listener. A drain that finds them all out while
// connections wait has the script's thread double them, up to one per event
// record (more could not be queued): each request carries one NewConnection
// at a time, and a burst offered only as fast as requests come back would
// wait a pass through the whole queue for each batch.
inline constexpr int kRequestPoolSize = 16;
inline constexpr int kMostRequests = kEventPoolSize;
// The system's most: a burst of connections larger than a small backlog
// would overflow it, and the clients that did not fit are reset later.
inline constexpr int kListenBacklog = win32::SOMAXCONN;

enum TCPListenerEventCode : int32_t {
    kNewConnectionEvent = 0,
    kListenerErrorEvent = 1,
};

struct TCPListenerData {
    REALobject hostObject;
    uint32_t state;
    int32_t lastErrorCode;
    int32_t port;
    REALstring localAddress;
    bool useLocalAddress;
    REALproc onOpen;
    REALproc onClose;
    REALproc onNewConnection;
    REALproc onError;
    REALproc onBound;
    // Free requests, linked through their nextFree; poolLock guards the
    // list, pendingAccepts, requestsShort and the closing of socket, which
    // the group thread and the script's thread both touch.
    REALobject freeRequests;
    // Not 0 while connections may wait in the backlog: the last drain ran out
    // of requests or event records before accept would block.
    int32_t pendingAccepts;
    // A drain found no free request: the script's thread makes more.
    bool requestsShort;
    // io.socket is the listening socket.
    IoSocket io;
    // Looks left after a drain, for notices Wine loses (AcceptBackstop).
    int backstopLooks;
    std::mutex poolLock;
    // Every request the listener made, linked through their nextMade, pooled
    // or out with an event; each holds the listener's one reference. Only the
    // script's thread touches the list.
    REALobject madeRequests;
    int32_t requestCount;
    EventOwner events;
};

extern ClassDefinition gTCPListenerClass;

TCPListenerData* ListenerData(REALobject listener);

// Raises the queued event of a record of kind kTCPListenerKind.
void DispatchTCPListener(SocketEvent* record);
