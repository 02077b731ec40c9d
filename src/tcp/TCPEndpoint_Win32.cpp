#include "tcp/TCPEndpoint_Win32.h"

#include <chrono>
#include <cstring>
#include <string>

#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "platform/WinSock2.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/TCPWorker.h"

using namespace win32;

namespace {

thread_local bool tOnEndpointWorker = false;

constexpr LONG kConnectEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
constexpr LONG kAcceptedEvents = FD_READ | FD_WRITE | FD_CLOSE;
constexpr int32_t kNoAddress = -3154;
constexpr int32_t kBadAddress = -3150;
constexpr int32_t kBadRequest = -4;

// Sockets are closed only while both buffer locks are held, or while no
// worker runs; a send or receive in progress therefore always has a live
// socket. Lock order: inputLock, then outputLock, then the event queue.
class BufferLocks {
public:
    explicit BufferLocks(TCPEndpointData* data) : mInput(data->inputLock), mOutput(data->outputLock) {}

private:
    std::lock_guard<std::mutex> mInput;
    std::lock_guard<std::mutex> mOutput;
};

bool IsConnectionLoss(int error) {
    switch (error) {
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAENETRESET:
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH:
        case WSAEDISCON:
            return true;
        default:
            return false;
    }
}

bool HasText(REALstring string) { return HostStringLength(string) > 0; }

// Clears the connection's bits; keep names what survives besides kDestroying.
void ClearState(TCPEndpointData* data, uint32_t keep) { data->state.fetch_and(kDestroying | keep); }

void TCPEndpointThread(REALobject endpoint);

// Makes the event object if the constructor could not, then the worker.
// False, with the failure reported, when either cannot be had.
bool StartWorker(TCPEndpointData* data) {
    if (data->socketEvent == WSA_INVALID_EVENT) data->socketEvent = WSACreateEvent();
    if (data->socketEvent == WSA_INVALID_EVENT) {
        PostEndpointError(data, EventFailureCode());
        return false;
    }
    data->sendRetry = false;  // a new connection reports its own send errors
    if (!StartWorkerThread(data, TCPEndpointThread)) {
        PostEndpointError(data, kNotEnoughMemory);
        return false;
    }
    return true;
}

// Closes a socket whose worker is stopped.
void DropSocket(TCPEndpointData* data) {
    SOCKET s = data->socket.exchange(0);
    if (!s) return;
    WSAEventSelect(s, WSA_INVALID_EVENT, 0);
    closesocket(s);
}

// Ends whatever an earlier connection left behind (a failed connect's socket,
// a worker still running after a remote close) before a new one starts.
// Bits of events still queued stay.
void EndEarlierConnection(TCPEndpointData* data) {
    StopWorker(data);
    DropSocket(data);
    ClearState(data, kPendingBits);
}

bool Abandon(TCPEndpointData* data) {
    EndEarlierConnection(data);
    return false;
}

// A new connection starts: the earlier one and its peer's address go.
void BeginConnection(TCPEndpointData* data) {
    EndEarlierConnection(data);
    data->connection.fetch_add(1);
    HostReplaceString(&data->remoteAddress, nullptr);
}

// The address is bound whenever LocalAddress holds text.
bool BindLocalAddress(TCPEndpointData* data, SOCKET s) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(HostStringText(data->localAddress).c_str());
    local.sin_port = htons(static_cast<u_short>(data->localPort & 0xFFFF));
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return true;
    PostEndpointError(data, WSAGetLastError());
    return false;
}

bool ResolveRemoteAddress(TCPEndpointData* data) {
    sockaddr_in& remote = data->remoteSockAddr;
    remote = sockaddr_in{};
    remote.sin_family = AF_INET;
    std::string name = HostStringText(data->address);
    remote.sin_addr.s_addr = inet_addr(name.c_str());
    if (remote.sin_addr.s_addr == INADDR_NONE) {
        hostent* host = gethostbyname(name.c_str());
        if (!host || !host->h_addr_list || !host->h_addr_list[0] || host->h_length <= 0) return false;
        size_t length = static_cast<size_t>(host->h_length);
        std::memcpy(&remote.sin_addr, host->h_addr_list[0], length < sizeof remote.sin_addr ? length : sizeof remote.sin_addr);
    }
    remote.sin_port = htons(static_cast<u_short>(data->port & 0xFFFF));
    return true;
}

// Selects the socket's events and starts the connect, with both buffer
// locks held so that the worker cannot act on the socket before the state
// says what it is. The error to report, or 0.
int StartConnect(TCPEndpointData* data, SOCKET s, bool* failedAtSelect) {
    BufferLocks locks(data);
    if (WSAEventSelect(s, data->socketEvent, kConnectEvents) != 0) {
        *failedAtSelect = true;
        return WSAGetLastError();
    }
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&data->remoteSockAddr);
    if (WSAConnect(s, to, sizeof data->remoteSockAddr, nullptr, nullptr, nullptr, nullptr) == 0) {
        data->state.fetch_or(kConnected);
        PostConnected(data);
        return 0;
    }
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? 0 : error;
}

void FetchRemoteAddress(TCPEndpointData* data, SOCKET s) {
    HostReplaceString(&data->remoteAddress, nullptr);
    sockaddr_in peer{};
    int length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        PostEndpointError(data, MapSocketError(WSAGetLastError()));
        return;
    }
    const char* dotted = inet_ntoa(peer.sin_addr);
    data->remoteAddress = HostBuildString(dotted, std::strlen(dotted));
}

// Under both buffer locks: the connection is gone (reset, network down...).
void LoseConnection(TCPEndpointData* data, SOCKET s) {
    if (data->socket.load() != s) return;
    data->state.fetch_and(~(kConnected | kSocketOpen | kBound | kSending));
    shutdown(s, SD_BOTH);
    PostDisconnected(data);
    data->socket.store(0);
    closesocket(s);
}

// The peer closed or reset the connection: only Disconnected reaches the
// script; received bytes stay in the input buffer.
void RemoteClose(TCPEndpointData* data, SOCKET s) {
    BufferLocks locks(data);
    if (data->socket.load() != s) return;
    data->socket.store(0);
    closesocket(s);
    ClearState(data, 0);
    PurgeEvents(data->hostObject);
    PostDisconnected(data);
}

// Sends for as long as the socket takes bytes. resume: called because the
// socket takes data again (FD_WRITE) or to retry after an error, so a send
// left waiting by kSending goes on.
void SendOutput(TCPEndpointData* data, bool resume) {
    std::unique_lock<std::mutex> lock(data->outputLock);
    uint32_t state = data->state.load();
    if (!(state & kSocketOpen) || !(state & kConnected) || (state & kDestroying)) return;
    if (resume) {
        data->state.fetch_and(~kSending);
    } else if (state & kSending) {
        return;  // waiting for FD_WRITE
    }
    TSBuffer* output = data->outputBuffer;
    if (!output || output->GetSize() == 0) return;
    SOCKET s = data->socket.load();
    while (output->GetSize() > 0) {
        data->state.fetch_or(kSending);
        WSABUF buffer{output->GetSize(), reinterpret_cast<char*>(output->GetData())};
        DWORD sent = 0;
        if (WSASend(s, &buffer, 1, &sent, 0, nullptr, nullptr) == 0) {
            if (sent > 0) {
                output->Remove(kRemoveFromFront, sent);
                continue;
            }
            // Nothing taken and nothing said: the worker tries again.
            data->state.fetch_and(~kSending);
            data->sendRetry = true;
            return;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            data->sendRetry = false;
            return;  // FD_WRITE resumes
        }
        data->state.fetch_and(~kSending);
        if (IsConnectionLoss(error)) {
            lock.unlock();
            BufferLocks locks(data);
            LoseConnection(data, s);
            return;
        }
        // Reported once; the worker tries again on its next wake.
        if (!data->sendRetry.exchange(true)) PostEndpointError(data, MapSocketError(error));
        return;
    }
    data->state.fetch_and(~kSending);
    data->sendRetry = false;
    PostSendComplete(data);
}

void HandleNetworkEvents(TCPEndpointData* data, SOCKET s) {
    const WSANETWORKEVENTS& events = data->networkEvents;
    if (events.lNetworkEvents & FD_CONNECT) {
        int error = events.iErrorCode[FD_CONNECT_BIT];
        if (error == 0) {
            // As at an immediate connect: a write or read of the script's
            // thread that sees kConnected cannot post before Connected.
            BufferLocks locks(data);
            data->state.fetch_or(kConnected);
            PostConnected(data);
        } else {
            PostEndpointError(data, MapSocketError(error));
        }
    }
    if (events.lNetworkEvents & FD_READ) ReceiveData(data);
    if (events.lNetworkEvents & FD_WRITE) SendOutput(data, true);
    if (events.lNetworkEvents & FD_CLOSE) RemoteClose(data, s);
}

void ServeNetworkEvents(TCPEndpointData* data) {
    SOCKET s = data->socket.load();
    if (s && WSAEnumNetworkEvents(s, data->socketEvent, &data->networkEvents) == 0) {
        HandleNetworkEvents(data, s);
        return;
    }
    // No socket (or one closed meanwhile): nothing to hand over, so the
    // event object must not stay signalled.
    if (s) WSAGetLastError();
    WSAResetEvent(data->socketEvent);
}

void TCPEndpointThread(REALobject endpoint) {
    tOnEndpointWorker = true;
    TCPEndpointData* data = EndpointData(endpoint);
    bool waitFailing = false;
    while (!data->stopThread.load()) {
        DWORD result = WSAWaitForMultipleEvents(1, &data->socketEvent, FALSE, kWorkerWaitTimeout, FALSE);
        if (data->stopThread.load()) break;
        if (result == WSA_WAIT_FAILED) {
            // Reported once per run of failures, without spinning.
            if (!waitFailing) PostEndpointError(data, WSAGetLastError());
            waitFailing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerWaitTimeout));
            continue;
        }
        waitFailing = false;
        if (result == WSA_WAIT_EVENT_0) ServeNetworkEvents(data);
        if (data->sendRetry.load()) SendOutput(data, true);
    }
}

}  // namespace

bool OnEndpointWorker() { return tOnEndpointWorker; }

void InitEndpointEngine(TCPEndpointData* data) {
    data->socketEvent = WSACreateEvent();
    data->stopThread = false;
    if (data->socketEvent == WSA_INVALID_EVENT) PostEndpointError(data, EventFailureCode());
}

void DestroyEndpointEngine(TCPEndpointData* data) {
    StopWorker(data);
    SOCKET s = data->socket.exchange(0);
    if (s) {
        WSAEventSelect(s, WSA_INVALID_EVENT, 0);
        uint32_t state = data->state.fetch_and(kDestroying);
        if (state & kConnected) shutdown(s, SD_BOTH);
        closesocket(s);
        if (state & kConnected) RaiseDisconnected(data);
    }
    if (data->socketEvent != WSA_INVALID_EVENT) WSACloseEvent(data->socketEvent);
    data->socketEvent = WSA_INVALID_EVENT;
}

void StopWorker(TCPEndpointData* data) { StopWorkerThread(data); }

bool ConnectEndpoint(TCPEndpointData* data) {
    if (data->state.load() & kDestroying) return false;
    if (!HasText(data->address) || data->port == 0) {
        PostEndpointError(data, kNoAddress);
        return false;
    }
    // With the worker stopped, a connect under way cannot complete unseen
    // between the test below and the teardown of the earlier connection.
    StopWorker(data);
    if (data->state.load() & kConnected) {
        CloseEndpoint(data);
        // Its Disconnected handler connected again: that is the new connection.
        if (data->peerThread.joinable()) return true;
    }
    BeginConnection(data);
    if (!StartWorker(data)) return false;
    SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (s == INVALID_SOCKET) {
        PostEndpointError(data, MapSocketError(WSAGetLastError()));
        StopWorker(data);
        return false;
    }
    data->socket = s;
    data->state.fetch_or(kSocketOpen);
    if (HasText(data->localAddress) && !BindLocalAddress(data, s)) return Abandon(data);
    if (!ResolveRemoteAddress(data)) {
        PostEndpointError(data, kBadAddress);
        return Abandon(data);
    }
    win32::u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return Abandon(data);
    bool failedAtSelect = false;
    if (int error = StartConnect(data, s, &failedAtSelect)) {
        PostEndpointError(data, failedAtSelect ? MapSocketError(error) : error);
        return Abandon(data);
    }
    return true;
}

bool AcceptRequest(TCPEndpointData* data, REALobject request) {
    if (data->state.load() & kDestroying) return false;
    ConnectionRequestData* taken = request ? RequestData(request) : nullptr;
    if (!taken || taken->socket.load() == 0) {
        PostEndpointError(data, kBadRequest);
        return false;
    }
    if (data->state.load() & kSocketOpen) CloseEndpoint(data);
    BeginConnection(data);
    if (!StartWorker(data)) return false;  // the request keeps its socket and closes it
    SOCKET s = taken->socket.exchange(0);
    data->socket = s;
    int selectError = 0;
    {
        BufferLocks locks(data);
        data->state.fetch_or(kSocketOpen | kBound | kConnected);
        FetchRemoteAddress(data, s);
        if (WSAEventSelect(s, data->socketEvent, kAcceptedEvents) == 0) {
            PostConnected(data);
        } else {
            selectError = WSAGetLastError();
        }
    }
    if (selectError == 0) return true;
    PostEndpointError(data, MapSocketError(selectError));
    HostReplaceString(&data->remoteAddress, nullptr);
    return Abandon(data);
}

void CloseEndpoint(TCPEndpointData* data) {
    StopWorker(data);
    PurgeEvents(data->hostObject);
    // The purge took the pending events with it, so their bits go too.
    uint32_t state = data->state.fetch_and(kDestroying);
    SOCKET s = data->socket.exchange(0);
    if (!s) {
        // The peer closed first: its Disconnected, which would have cleared
        // the address, went with the purge.
        HostReplaceString(&data->remoteAddress, nullptr);
        return;
    }
    win32::u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    WSAEventSelect(s, WSA_INVALID_EVENT, 0);
    bool connected = (state & kConnected) != 0;
    if (connected) shutdown(s, SD_BOTH);
    closesocket(s);
    if (!connected) return;
    // Raised last: a handler that connects again finds a clean endpoint, and
    // keeps the address of its new connection.
    uint32_t ended = data->connection.load();
    RaiseDisconnected(data);
    if (data->connection.load() == ended) HostReplaceString(&data->remoteAddress, nullptr);
}

void ReceiveData(TCPEndpointData* data) {
    std::lock_guard<std::mutex> input(data->inputLock);
    uint32_t state = data->state.load();
    if (!(state & kSocketOpen) || !(state & kConnected)) return;
    TSBuffer* buffer = data->inputBuffer;
    if (!buffer || buffer->GetFreeSpace() == 0) return;  // the socket holds the peer back
    SOCKET s = data->socket.load();
    WSABUF into{buffer->GetFreeSpace(), reinterpret_cast<char*>(buffer->GetEnd())};
    DWORD received = 0;
    DWORD flags = 0;
    if (WSARecv(s, &into, 1, &received, &flags, nullptr, nullptr) == 0) {
        if (received == 0) return;  // the close comes as FD_CLOSE
        buffer->SetSize(buffer->GetSize() + received);
        PostDataAvailable(data);
        return;
    }
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return;
    if (IsConnectionLoss(error)) {
        std::lock_guard<std::mutex> output(data->outputLock);
        LoseConnection(data, s);
        return;
    }
    PostEndpointError(data, MapSocketError(error));
}

void SendData(TCPEndpointData* data) { SendOutput(data, false); }
