#include "core/KindDispatch.h"

// The AppleTalk kinds (4 to 7) are never posted and have no dispatcher.
KindDispatcher gKindDispatchers[8] = {
    nullptr,  // kTCPEndpointKind
    nullptr,  // kTCPListenerKind
    nullptr,  // kUDPEndpointKind
    nullptr,  // kICMPPingKind
    nullptr, nullptr, nullptr, nullptr,
};
