#include "core/PluginEntry.h"

#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"
#include "streams/TavrelStream.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"
#include "platform/WinSock2.h"

float gHostVersion = 0.0f;

namespace {

MethodDefinition gTSPollMethod = {reinterpret_cast<REALproc>(&TSPoll), nullptr, "TSPoll"};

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
    gHostVersion = static_cast<float>(HostGetVersion());       // 1
    HostRegisterMethod(&gTSErrorToStringMethod);                // 2
    HostRegisterClass(&gConnectionRequestClass);                // 3
    //  4 DDPAddress, 5 NBPAddress, 6 DDPNBPAddress
    HostRegisterClass(&gTavrelStreamClass);                     // 7
    //  8 Datagram, 9 UDPDatagram, 10 DDPDatagram, 11 datagram pool methods
    HostRegisterClass(&gTCPEndpointClass);                      // 12
    HostRegisterClass(&gTCPListenerClass);                      // 13
    // 14 UDPEndpoint, 15 ICMPPing
    // 16 DNSAddressToName, 17 DNSNameToAddress
    HostRegisterMethod(&gTSPollMethod);                         // 18
    // 19 ADSPEndpoint, 20 ADSPListener, 21 DDPEndpoint, 22 AppleTalkBrowser, 23 AppleTalkInfo
    // 24 NetworkInterface, 25 SystemClass extension
    // 26 live UDP endpoint list, 27 pinger list
    StartSockets();                                             // 28
    PreallocateEventPool();                                     // 29
    // 30: gCreationLock is a std::mutex, ready from load.
}

extern "C" void REALPluginMain(REALResolver resolver) {
    SetHostResolver(resolver);
    HostRegisterPluginVersion(kPluginInterfaceVersion);
    PluginEntry();
}
