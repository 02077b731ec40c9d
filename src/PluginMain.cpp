/*
 * Connects the plugin to the host that loads it. The host calls REALPluginMain with a resolver,
 * which is stored first because the registrations that follow are made through host services.
 * PluginEntry then hands over the class and method records by address, sets up the lists, sockets
 * and event pool, and attaches the dispatchers and poll steps. From then on events reach scripts
 * when TSPoll is called. The records are globals because the host writes its own words into them
 * and the plugin reads those back later.
 */
#include "PluginMain.h"

#include "appletalk/AppleTalk.h"
#include "core/EntryPoint.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/DNS.h"
#include "datagram/Datagram.h"
#include "datagram/ICMPPing.h"
#include "datagram/UDPEndpoint.h"
#include "streams/TavrelStream.h"
#include "sysinfo/NetworkInterface.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/SecureTCPEndpoint.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

namespace {

MethodDefinition gTSPollMethod = {EntryPoint(&TSPoll), nullptr, "TSPoll"};

// Passes the record on unchanged; this wrapper has exactly the type that the dispatcher table is
// given, a function taking a SocketEvent pointer and returning nothing.
void DispatchEndpointEvent(SocketEvent* record) { DispatchTCPEndpoint(record); }

// What TSPoll raises through and runs after each event, in this order: the
// UDP receive step, then the pingers, then the datagram pool's upkeep. The
// AppleTalk kinds (4 to 7) are never posted and have no dispatcher.
void ConnectEventQueue() {
    // Each kind of event source gets one dispatcher. A new kind that posts events needs its own
    // line here.
    SetKindDispatcher(kTCPEndpointKind, &DispatchEndpointEvent);
    SetKindDispatcher(kTCPListenerKind, &DispatchTCPListener);
    SetKindDispatcher(kUDPEndpointKind, &DispatchUDPEndpoint);
    SetKindDispatcher(kICMPPingKind, &DispatchICMPPing);
    AddPollStep(&PollUDPEndpoints);
    AddPollStep(&PollPingers);
    AddPollStep(&RefillUDPDatagramPool);
}

}  // namespace

// The order is fixed: hosts and scripts see the classes in this sequence.
void PluginEntry() {
    // Read before anything is registered, so the version is already in place when the host first
    // sees a class. The host answers a double, which is narrowed to float.
    gHostVersion = static_cast<float>(HostGetVersion());  // 1
    HostRegisterMethod(&gTSErrorToStringMethod);          // 2
    HostRegisterClass(&gConnectionRequestClass);          // 3
    HostRegisterClass(&gDDPAddressClass);                 // 4
    HostRegisterClass(&gNBPAddressClass);                 // 5
    HostRegisterClass(&gDDPNBPAddressClass);              // 6
    HostRegisterClass(&gTavrelStreamClass);               // 7
    RegisterDatagramClasses();                            // 8 to 11
    HostRegisterClass(&gTCPEndpointClass);                // 12
    HostRegisterClass(&gTCPListenerClass);                // 13
    HostRegisterClass(&gUDPEndpointClass);                // 14
    HostRegisterClass(&gICMPPingClass);                   // 15
    HostRegisterMethod(&gDNSAddressToNameMethod);         // 16
    HostRegisterMethod(&gDNSNameToAddressMethod);         // 17
    HostRegisterMethod(&gTSPollMethod);                   // 18
    HostRegisterClass(&gADSPEndpointClass);               // 19
    HostRegisterClass(&gADSPListenerClass);               // 20
    HostRegisterClass(&gDDPEndpointClass);                // 21
    HostRegisterClass(&gAppleTalkBrowserClass);           // 22
    HostRegisterClass(&gAppleTalkInfoClass);              // 23
    HostRegisterClass(&gNetworkInterfaceClass);           // 24
    HostRegisterClassExtension(&gSystemClassExtension);   // 25
    MarkInterfacesNotScanned();
    // Both lists, the sockets and the event pool are set up before ConnectEventQueue attaches the
    // steps that poll endpoints and pingers.
    CreateUDPEndpointList();  // 26
    CreatePingerList();       // 27
    StartSockets();           // 28
    PreallocateEventPool();   // 29
    ConnectEventQueue();
    // 30: gCreationLock is a std::mutex, ready from load.
    HostRegisterClass(&gSecureTCPEndpointClass);  // 31
}

extern "C" void REALPluginMain(REALResolver resolver) {
    // Must stay the first statement: the version call and the registrations in PluginEntry need
    // the resolver to find their services.
    SetHostResolver(resolver);
    HostRegisterPluginVersion(kPluginInterfaceVersion);
    PluginEntry();
}
