#include "core/KindDispatch.h"

#include "datagram/ICMPPing.h"
#include "datagram/UDPEndpoint.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

namespace {

void RaiseTCPEndpointEvent(SocketEvent* record) { DispatchTCPEndpoint(record); }

}  // namespace

// The AppleTalk kinds (4 to 7) are never posted and have no dispatcher.
KindDispatcher gKindDispatchers[8] = {
    &RaiseTCPEndpointEvent,  // kTCPEndpointKind
    &DispatchTCPListener,    // kTCPListenerKind
    &DispatchUDPEndpoint,    // kUDPEndpointKind
    &DispatchICMPPing,       // kICMPPingKind
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
