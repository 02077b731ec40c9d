// One incoming connection, carried from a TCPListener to TCPEndpoint.Accept.
#pragma once

#include <atomic>
#include <cstdint>

#include "PluginInterface.h"
#include "platform/WinSock2.h"

inline constexpr int32_t kIPv4AddressKind = 0;

// The request owns socket while it is not 0. The fields are atomic because
// a script may keep a request past its handler while the listener's worker
// fills it again for a later connection.
struct ConnectionRequestData {
    std::atomic<int32_t> addressKind;
    std::atomic<win32::SOCKET> socket;
    std::atomic<uint32_t> peerAddress;  // IPv4, network byte order
    // The listener's: the next free request, under its poolLock, and the next
    // it made, on the script's thread.
    REALobject nextFree;
    bool pooled;
    REALobject nextMade;
};

extern ClassDefinition gConnectionRequestClass;

ConnectionRequestData* RequestData(REALobject request);

// A new request through the host, under gCreationLock; null when the host
// gives none.
REALobject NewConnectionRequest();
