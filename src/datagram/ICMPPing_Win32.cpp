#include "datagram/ICMPPing_Win32.h"

#include "core/ErrorCodes.h"
#include "datagram/PingSocket.h"

using namespace win32;

namespace {

// One read pass takes at most this many datagrams, so that a flood of ICMP
// traffic to the machine cannot hold the script's thread.
constexpr int kMaxReadsPerPass = 1024;

bool gSentSinceRead = false;

int32_t LastMappedError() { return MapSocketError(WSAGetLastError()); }

uint16_t WireIdentifier(int32_t identifier) { return static_cast<uint16_t>(identifier); }

}  // namespace

bool OpenPingerSocket(ICMPPingData* data) {
    int error = 0;
    data->socket = AcquirePingSocket(&error);
    if (!data->socket) {
        PostPingError(data, MapSocketError(error));
        return false;
    }
    data->socketReady = true;
    return true;
}

void ClaimPingerReplies(ICMPPingData* data) { ClaimPingIdentifier(WireIdentifier(data->identifier), data); }

void ClosePingerSocket(ICMPPingData* data) {
    if (!data->socket) return;
    ReleasePingIdentifier(WireIdentifier(data->identifier), data);
    ReleasePingSocket();
    data->socket = 0;
}

void SendEchoRequest(ICMPPingData* data, int64_t sequence) {
    FillEchoRequest(data->packet, data->identifier, sequence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = data->targetAddress;
    gSentSinceRead = true;
    if (sendto(data->socket, reinterpret_cast<const char*>(data->packet), kEchoPacketSize, 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
        PostPingError(data, LastMappedError());
        EndPingRun(data);
    }
}

bool RepliesMayWait() { return gSentSinceRead; }

bool RepliesReadable() { return PingSocketReadable(); }

void ReceiveEchoReplies(void (*accept)(ICMPPingData*, const uint8_t*, int), void (*failed)(int error)) {
    gSentSinceRead = false;
    const SOCKET s = PingSocketHandle();
    if (!s) return;
    ClearPingSocketReadable();
    // Only the receive that finds the socket empty leaves it to the I/O
    // thread; any other end of the pass leaves it for the next poll.
    struct MarkUnlessDrained {
        bool drained = false;
        ~MarkUnlessDrained() {
            if (!drained) MarkPingSocketReadable();
        }
    } pass;
    for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
        uint8_t buffer[kReplyBufferSize];
        sockaddr_in from{};
        int fromLength = sizeof from;
        int n = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                pass.drained = true;
                return;
            }
            // Too long to be a reply to our request: someone else's message,
            // already discarded by the receive.
            if (error == WSAEMSGSIZE) continue;
            failed(error);
            return;
        }
        uint16_t identifier = 0;
        if (!EchoReplyIdentifier(buffer, static_cast<size_t>(n), &identifier)) continue;
        ICMPPingData* owner = PingIdentifierOwner(identifier);
        if (owner && owner->socketReady && owner->running && from.sin_addr.s_addr == owner->targetAddress) {
            accept(owner, buffer, n);
        }
    }
}
