#include "datagram/PingSocket.h"

#include <new>

using namespace win32;

namespace {

constexpr int kIdentifiers = 0x10000;

SOCKET gSocket = 0;
int gUsers = 0;
ICMPPingData** gOwners = nullptr;  // kIdentifiers entries while the socket is open

void CloseShared() {
    if (gSocket) closesocket(gSocket);
    gSocket = 0;
    delete[] gOwners;
    gOwners = nullptr;
}

}  // namespace

SOCKET AcquirePingSocket(int* error) {
    if (gUsers > 0) {
        ++gUsers;
        return gSocket;
    }
    SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return 0;
    }
    gSocket = s;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        *error = WSAGetLastError();
        CloseShared();
        return 0;
    }
    gOwners = new (std::nothrow) ICMPPingData*[kIdentifiers]();
    if (!gOwners) {
        CloseShared();
        *error = WSAENOBUFS;
        return 0;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    gUsers = 1;
    return s;
}

void ReleasePingSocket() {
    if (gUsers == 0) return;
    if (--gUsers == 0) CloseShared();
}

SOCKET PingSocketHandle() { return gSocket; }

void ClaimPingIdentifier(uint16_t identifier, ICMPPingData* owner) {
    if (gOwners) gOwners[identifier] = owner;
}

void ReleasePingIdentifier(uint16_t identifier, const ICMPPingData* owner) {
    if (gOwners && gOwners[identifier] == owner) gOwners[identifier] = nullptr;
}

ICMPPingData* PingIdentifierOwner(uint16_t identifier) { return gOwners ? gOwners[identifier] : nullptr; }
