#include "datagram/ICMPPing_Win32.h"

#include "core/ErrorCodes.h"

using namespace win32;

namespace {

// A poll reads at most this many datagrams per pinger, so that a flood of
// ICMP traffic to the machine cannot hold the script's thread.
constexpr int kMaxReadsPerPoll = 1024;

int32_t LastMappedError() { return MapSocketError(WSAGetLastError()); }

}  // namespace

bool OpenPingerSocket(ICMPPingData* data) {
    SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) {
        data->socket = 0;
        PostPingError(data, LastMappedError());
        return false;
    }
    data->socket = s;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        PostPingError(data, LastMappedError());
        return false;
    }
    win32::u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    data->socketReady = true;
    return true;
}

void ClosePingerSocket(ICMPPingData* data) {
    if (data->socket) closesocket(data->socket);
    data->socket = 0;
}

void SendEchoRequest(ICMPPingData* data, int64_t sequence) {
    FillEchoRequest(data->packet, data->identifier, sequence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = data->targetAddress;
    if (sendto(data->socket, reinterpret_cast<const char*>(data->packet), kEchoPacketSize, 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
        PostPingError(data, LastMappedError());
        EndPingRun(data);
    }
}

void ReceiveEchoReplies(ICMPPingData* data, void (*accept)(ICMPPingData*, const uint8_t*, int)) {
    for (int reads = 0; reads < kMaxReadsPerPoll && data->socketReady && data->running; ++reads) {
        uint8_t buffer[kReplyBufferSize];
        sockaddr_in from{};
        int fromLength = sizeof from;
        int n = recvfrom(data->socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) return;
            // Too long to be a reply to our request: someone else's message,
            // already discarded by the receive.
            if (error == WSAEMSGSIZE) continue;
            PostPingError(data, error);
            EndPingRun(data);
            return;
        }
        if (from.sin_addr.s_addr == data->targetAddress) accept(data, buffer, n);
    }
}
