// The host-visible class of one TCP connection: its instance data, its
// members, and the posting and dispatching of its events.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoSocket.h"
#include "platform/WinSock2.h"
#include "tcp/TSBuffer.h"

class TlsLink;

// Bits of TCPEndpointData::state.
inline constexpr uint32_t kSocketOpen = 0x1;
inline constexpr uint32_t kBound = 0x2;
inline constexpr uint32_t kConnected = 0x4;
inline constexpr uint32_t kSending = 0x10;
inline constexpr uint32_t kDestroying = 0x40;
inline constexpr uint32_t kDataAvailablePending = 0x80;
inline constexpr uint32_t kSendCompletePending = 0x100;
// The peer closed or reset the connection; what it sent before is still
// being received, and the connection ends once the socket is drained.
inline constexpr uint32_t kPeerClosed = 0x200;

// Bits that describe queued events rather than the connection.
inline constexpr uint32_t kPendingBits = kDataAvailablePending | kSendCompletePending;

inline constexpr uint32_t kDefaultBufferCapacity = 16384;

// eventCode of the endpoint's queued events.
enum TCPEndpointEventCode : int32_t {
    kTCPConnectedEvent = 0,
    kTCPDataAvailableEvent = 1,
    kTCPSendCompleteEvent = 2,
    kTCPDisconnectedEvent = 3,
    kTCPErrorEvent = 4,
};

struct TCPEndpointData {
    REALobject hostObject;
    REALstring address;
    REALstring remoteAddress;
    int32_t port;
    REALstring localAddress;
    int32_t localPort;
    int32_t lastErrorCode;
    bool useOrderlyRelease;
    bool useLocalAddress;
    std::atomic<uint32_t> state;
    TSBuffer* inputBuffer;
    TSBuffer* outputBuffer;
    REALproc onOpen;
    REALproc onClose;
    REALproc onConnected;
    REALproc onDataAvailable;
    REALproc onSendComplete;
    REALproc onDisconnected;
    REALproc onError;

    // Connection engine. io.socket and state are shared with the I/O
    // threads that serve io.
    IoSocket io;
    win32::sockaddr_in remoteSockAddr;
    std::mutex inputLock;
    std::mutex outputLock;
    // Under inputLock: the last receive found the socket empty (and, as every
    // receive does, asked for the next to be announced), so bytes that come later are
    // announced to the I/O thread; a read need not receive for them.
    bool inputDrained;
    // A send failed with an error that does not end the connection; the
    // I/O thread tries again on its next look.
    std::atomic<bool> sendRetry;
    // A plain endpoint's Write left its bytes in the output buffer for an
    // I/O thread to send (the script's thread had events waiting); set
    // before the wake, taken by whichever thread sends them.
    std::atomic<bool> sendDeferred;
    // Counts the connections started. A Disconnected carries the count of
    // its connection, so that raising it late leaves a newer connection's
    // RemoteAddress alone.
    std::atomic<uint32_t> connection;
    // The connection's socket holds the script's LocalPort, which the next
    // connection may bind again: it is closed at once when the script ends
    // the connection, never left to an I/O thread.
    bool holdsLocalPort;
    // An error posted on an I/O thread, held for the script's thread to store
    // in lastErrorCode (bit 32 set while one is held).
    std::atomic<int64_t> workerError;
    // Its queued and owed events.
    EventOwner events;
    // An encrypted endpoint's session and what it holds back; null for a
    // plain one. Set by the subclass's constructor, deleted last.
    TlsLink* tls;
};

extern ClassDefinition gTCPEndpointClass;

TCPEndpointData* EndpointData(REALobject endpoint);

// Raises the queued event of a record of kind kTCPEndpointKind; false when
// nothing was raised because the endpoint is going away or the code is unknown.
bool DispatchTCPEndpoint(SocketEvent* record);
