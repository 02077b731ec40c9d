#include "datagram/PingSocket.h"

#include <atomic>
#include <new>

#include "engine/IoSocket.h"

using namespace win32;

namespace {

constexpr int kIdentifiers = 0x10000;

SOCKET gSocket = 0;
int gUsers = 0;
ICMPPingData** gOwners = nullptr;    // kIdentifiers entries while the socket is open
bool gWatched = false;               // an I/O thread serves the socket
std::atomic<bool> gReadable{false};  // set by that thread at FD_READ

// Never freed: a group thread may serve it up to the last moment of the process.
IoSocket& PingIo() {
    static IoSocket* io = new IoSocket;
    return *io;
}

// On an I/O thread: FD_READ marks the socket for the next poll to read.
uint32_t ServePing(void*, bool signalled) {
    if (!signalled) return WSA_INFINITE;
    IoSocket& io = PingIo();
    WSANETWORKEVENTS events{};
    const SOCKET s = io.socket.load();
    if (s && WSAEnumNetworkEvents(s, io.event, &events) == 0) {
        if (events.lNetworkEvents & FD_READ) gReadable.store(true);
    } else {
        WSAResetEvent(io.event);
    }
    return WSA_INFINITE;
}

// The first poll reads all the same, for what came before the thread
// watched. Without a thread or a selection every poll reads.
void WatchSocket(SOCKET s) {
    IoSocket& io = PingIo();
    io.owner = nullptr;
    io.serve = ServePing;
    io.failed = nullptr;
    io.socket.store(s);
    gWatched = IoAttach(&io) == 0 && WSAEventSelect(s, io.event, FD_READ) == 0;
    if (!gWatched) IoDetach(&io);
    gReadable.store(true);
}

// Before the socket closes: the I/O thread is done with it once this returns.
void UnwatchSocket() {
    IoSocket& io = PingIo();
    IoRelease(&io);
    io.socket.store(0);
    gWatched = false;
    gReadable.store(false);
}

void CloseShared() {
    if (gSocket) {
        UnwatchSocket();
        closesocket(gSocket);
    }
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
    win32::u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    WatchSocket(s);
    gUsers = 1;
    return s;
}

void ReleasePingSocket() {
    if (gUsers == 0) return;
    if (--gUsers == 0) CloseShared();
}

SOCKET PingSocketHandle() { return gSocket; }

bool PingSocketReadable() { return gSocket && (!gWatched || gReadable.load()); }

void ClearPingSocketReadable() { gReadable.store(false); }

void MarkPingSocketReadable() { gReadable.store(true); }

void ClaimPingIdentifier(uint16_t identifier, ICMPPingData* owner) {
    if (gOwners) gOwners[identifier] = owner;
}

void ReleasePingIdentifier(uint16_t identifier, const ICMPPingData* owner) {
    if (gOwners && gOwners[identifier] == owner) gOwners[identifier] = nullptr;
}

ICMPPingData* PingIdentifierOwner(uint16_t identifier) { return gOwners ? gOwners[identifier] : nullptr; }
