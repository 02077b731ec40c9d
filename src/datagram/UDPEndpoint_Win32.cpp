#include "datagram/UDPEndpoint_Win32.h"

#include <string>

#include "core/AddressText.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "datagram/DNS.h"
#include "datagram/Datagram.h"
#include "platform/WinSock2.h"

using namespace win32;

namespace {

constexpr int32_t kInternalError = -1;
constexpr int32_t kBadAddress = -3150;
constexpr char kLimitedBroadcast[] = "255.255.255.255";

// Errors after which a receive simply stops for this poll: nothing waits, or
// the network told of an earlier send that went nowhere.
bool IsQuietReceiveError(int error) {
    return error == WSAEWOULDBLOCK || error == WSAENETUNREACH || error == WSAENETRESET || error == WSAECONNABORTED ||
           error == WSAECONNRESET || error == WSAESHUTDOWN;
}

// All local addresses, unless the script asked for one: then only that one,
// and an address that is not dotted text is refused rather than widened.
bool BindAddress(const UDPEndpointData* data, win32::u_long* address) {
    *address = INADDR_ANY;
    if (!data->useLocalAddress || HostStringLength(data->localAddress) == 0) return true;
    *address = ParseDottedAddress(HostStringText(data->localAddress));
    return *address != INADDR_NONE;
}

// The destination of a datagram given as text: dotted, the limited broadcast
// address (which inet_addr cannot tell from a bad string), or a host name.
bool ResolveDestination(const std::string& given, win32::u_long* address) {
    std::string text;
    if (AddressText(given, &text) && text == kLimitedBroadcast) {
        *address = INADDR_NONE;
        return true;
    }
    return NameToIPv4(given, address);
}

// Where a datagram goes: its Address text, or, for a received datagram whose
// Address was never read or set, the sender that Address would show.
enum class Destination { kNone, kAddress, kUnresolved };

Destination DestinationOf(REALobject datagram, win32::u_long* address) {
    UDPDatagramData* udp = UDPData(datagram);
    if (!udp->addressText) {
        if (!udp->received) return Destination::kNone;
        *address = udp->ipAddress;
        return Destination::kAddress;
    }
    std::string text = HostStringText(udp->addressText);
    if (text.empty()) return Destination::kNone;
    return ResolveDestination(text, address) ? Destination::kAddress : Destination::kUnresolved;
}

bool Bound(const UDPEndpointData* data) { return (data->state & (kUDPOpen | kUDPBound)) == (kUDPOpen | kUDPBound); }

// On an I/O thread: FD_READ marks the endpoint for the next poll to read.
uint32_t ServeUDP(void* owner, bool signalled) {
    UDPEndpointData* data = static_cast<UDPEndpointData*>(owner);
    if (!signalled) return WSA_INFINITE;
    WSANETWORKEVENTS events{};
    SOCKET s = data->io.socket.load();
    if (s && WSAEnumNetworkEvents(s, data->io.event, &events) == 0) {
        if (events.lNetworkEvents & FD_READ) MarkReady(data);
    } else {
        WSAResetEvent(data->io.event);
    }
    return WSA_INFINITE;
}

// A bound socket goes to an I/O thread; the first poll reads it all the same,
// for what came before. Without a thread or a selection every poll reads it.
void WatchSocket(UDPEndpointData* data, SOCKET s) {
    data->io.owner = data;
    data->io.serve = ServeUDP;
    data->io.failed = nullptr;
    data->io.socket.store(s);
    data->watched = IoAttach(&data->io) == 0 && WSAEventSelect(s, data->io.event, FD_READ) == 0;
    if (data->watched) {
        MarkReady(data);
    } else {
        IoDetach(&data->io);
        CountUnwatched(1);
    }
}

// Before the socket closes: the I/O thread is done with it once this returns.
void UnwatchSocket(UDPEndpointData* data) {
    if (!data->io.socket.load()) return;
    IoDetach(&data->io);
    ForgetReady(data);
    if (!data->watched) CountUnwatched(-1);
    data->io.socket.store(0);
    data->watched = false;
}

}  // namespace

bool OpenUDPSocket(UDPEndpointData* data) {
    if (data->state & kUDPOpen) CloseUDPSocket(data);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        data->socket = 0;
        PostUDPError(data, WSAGetLastError());
        return false;
    }
    data->socket = s;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    data->state |= kUDPOpen;
    data->holding = false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<u_short>(data->localPort & 0xFFFF));
    if (!BindAddress(data, &local.sin_addr.s_addr)) {
        PostUDPError(data, kBadAddress);
        return false;
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        PostUDPError(data, kInternalError);
        return false;
    }
    data->state |= kUDPBound;
    win32::u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    WatchSocket(data, s);
    return true;
}

void CloseUDPSocket(UDPEndpointData* data) {
    if (!(data->state & kUDPOpen)) return;
    UnwatchSocket(data);
    SOCKET s = data->socket;
    win32::u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    shutdown(s, SD_BOTH);
    closesocket(s);
    data->socket = 0;
    data->state &= ~(kUDPOpen | kUDPBound);
    data->holding = false;
}

void DiscardUDPSocket(UDPEndpointData* data) {
    UnwatchSocket(data);
    if (data->socket) closesocket(data->socket);
    data->socket = 0;
    data->state &= ~(kUDPOpen | kUDPBound);
    data->holding = false;
}

void SendDatagram(UDPEndpointData* data, REALobject datagram) {
    if (!datagram || !Bound(data)) return;
    // Only a UDPDatagram carries a destination.
    if (GetDatagramKind(datagram) != DatagramKind::kUDP) return;
    const unsigned char* bytes = GetDatagramBytes(datagram);
    int32_t count = GetDatagramLength(datagram);
    if (!bytes || count <= 0) return;
    win32::u_long address = 0;
    switch (DestinationOf(datagram, &address)) {
        case Destination::kNone: return;
        case Destination::kUnresolved: PostUDPError(data, kBadAddress); return;
        case Destination::kAddress: break;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(UDPData(datagram)->port);
    to.sin_addr.s_addr = address;
    int sent = sendto(data->socket, reinterpret_cast<const char*>(bytes), count, 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != SOCKET_ERROR) return;
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
        PostDeferredWrite(data, datagram);
    } else {
        PostUDPError(data, MapSocketError(error));
    }
}

void ReleaseUDPEngine(UDPEndpointData* data) { IoRelease(&data->io); }

bool ReadDatagram(UDPEndpointData* data, bool* drained) {
    sockaddr_in from{};
    int length = sizeof from;
    int received = recvfrom(data->socket, reinterpret_cast<char*>(data->fetchBuffer), kFetchBufferSize, 0,
                            reinterpret_cast<sockaddr*>(&from), &length);
    if (received == SOCKET_ERROR) {
        int error = WSAGetLastError();
        *drained = error == WSAEWOULDBLOCK;
        if (!IsQuietReceiveError(error)) PostUDPError(data, MapSocketError(error));
        return false;
    }
    data->holding = true;
    data->heldLength = received;
    data->heldAddress = from.sin_addr.s_addr;
    data->heldPort = ntohs(from.sin_port);
    return true;
}

namespace {

// The membership record of a group given as dotted text (no name lookup).
bool ChangeMembership(UDPEndpointData* data, REALstring group, int option) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = ParseDottedAddress(HostStringText(group));
    request.imr_interface.s_addr = INADDR_ANY;
    return setsockopt(data->socket, IPPROTO_IP, option, reinterpret_cast<const char*>(&request), sizeof request) == 0;
}

bool CanChangeMembership(const UDPEndpointData* data, REALstring group) {
    return (data->state & kUDPOpen) && HostStringLength(group) > 0;
}

// An IP-level option of one byte; Windows answers it in a whole word.
bool GetByteOption(const UDPEndpointData* data, int option, int* value) {
    *value = 0;
    int length = sizeof *value;
    return getsockopt(data->socket, IPPROTO_IP, option, reinterpret_cast<char*>(value), &length) == 0;
}

}  // namespace

bool JoinGroup(UDPEndpointData* data, REALstring group) {
    if (!CanChangeMembership(data, group)) return false;
    if (ChangeMembership(data, group, IP_ADD_MEMBERSHIP)) return true;
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return true;
    PostUDPError(data, MapSocketError(error));
    return false;
}

void LeaveGroup(UDPEndpointData* data, REALstring group) {
    if (!CanChangeMembership(data, group)) return;
    if (!ChangeMembership(data, group, IP_DROP_MEMBERSHIP)) PostUDPError(data, MapSocketError(WSAGetLastError()));
}

int32_t GetMulticastTTL(const UDPEndpointData* data) {
    if (!data->socket) return 0;
    int value = 0;
    if (!GetByteOption(data, IP_MULTICAST_TTL, &value)) return 0;
    return value & 0xFF;
}

void SetMulticastTTL(UDPEndpointData* data, int32_t ttl) {
    if (!data->socket) return;
    unsigned char value = static_cast<unsigned char>(ttl & 0xFF);
    setsockopt(data->socket, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value), 1);
}

bool GetMulticastLoopback(const UDPEndpointData* data) {
    if (!data->socket) return false;
    int value = 0;
    return GetByteOption(data, IP_MULTICAST_LOOP, &value) && (value & 0xFF) != 0;
}

void SetMulticastLoopback(UDPEndpointData* data, bool on) {
    if (!data->socket) return;
    unsigned char value = on ? 1 : 0;
    if (setsockopt(data->socket, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&value), 1) != 0) {
        PostUDPError(data, WSAGetLastError());
    }
}

// Set on whatever socket there is, none included: having no socket fails
// like any other refusal.
void ApplyDontRoute(UDPEndpointData* data) {
    int value = data->dontRoute ? 1 : 0;
    if (setsockopt(data->socket, SOL_SOCKET, SO_DONTROUTE, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        PostUDPError(data, WSAGetLastError());
    }
}
