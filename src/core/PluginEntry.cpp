#include "core/PluginEntry.h"

#include "appletalk/AppleTalk.h"
#include "core/EntryPoint.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/DNS.h"
#include "datagram/Datagram.h"
#include "datagram/ICMPPing.h"
#include "datagram/UDPEndpoint.h"
#include "platform/WinSock2.h"
#include "streams/TavrelStream.h"
#include "sysinfo/NetworkInterface.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

float gHostVersion = 0.0f;

namespace {

MethodDefinition gTSPollMethod = {EntryPoint(&TSPoll), nullptr, "TSPoll"};

enum class SocketsState { kNotTried, kStarted, kFailed };
SocketsState gSocketsState = SocketsState::kNotTried;
win32::WSADATA gWSAData;

}  // namespace

bool StartSockets() {
    if (gSocketsState == SocketsState::kNotTried) {
        gSocketsState = win32::WSAStartup(win32::MAKEWORD(2, 0), &gWSAData) == 0 ? SocketsState::kStarted
                                                                                 : SocketsState::kFailed;
    }
    return gSocketsState == SocketsState::kStarted;
}

// The order is fixed: hosts and scripts see the classes in this sequence.
void PluginEntry() {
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
    CreateUDPEndpointList();  // 26
    CreatePingerList();       // 27
    StartSockets();           // 28
    PreallocateEventPool();   // 29
    // 30: gCreationLock is a std::mutex, ready from load.
}

extern "C" void REALPluginMain(REALResolver resolver) {
    SetHostResolver(resolver);
    HostRegisterPluginVersion(kPluginInterfaceVersion);
    PluginEntry();
}
