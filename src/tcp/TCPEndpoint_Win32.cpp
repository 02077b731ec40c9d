#include "tcp/TCPEndpoint_Win32.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/AddressText.h"
#include "core/ErrorCodes.h"
#include "core/HostServices.h"
#include "engine/IoSocket.h"
#include "platform/WinSock2.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/EngineErrors.h"
#include "tcp/TCPEvents.h"
#include "tcp/TlsLink.h"

using namespace win32;

namespace {

constexpr int32_t kNoAddress = -3154;
constexpr int32_t kBadAddress = -3150;
constexpr int32_t kBadRequest = -4;
// Ciphertext taken from the socket at a time, and how much ciphertext an
// encrypted endpoint makes ahead of what the socket took.
constexpr size_t kTlsReceiveChunk = 32 * 1024;
constexpr size_t kTlsSendAhead = 256 * 1024;

// Both buffer locks, in the one order: inputLock, then outputLock (then the
// owing list, then the event queue, taken by posting).
class BufferLocks {
public:
    explicit BufferLocks(TCPEndpointData* data) : mInput(data->inputLock), mOutput(data->outputLock) {}

private:
    std::lock_guard<std::mutex> mInput;
    std::lock_guard<std::mutex> mOutput;
};

// Every way a connection ends, as parameters of EndConnection. Each case
// names every field, so a new field must be decided for all of them.
enum class Report { kNothing, kPost, kRaiseAtOnce };

struct Ending {
    bool detach;           // the script's thread takes the socket from its I/O thread first
    bool restoreBlocking;  // the socket goes back to blocking before it closes
    bool shutDown;         // a connected socket is shut down both ways first
    bool forgetEvents;     // the endpoint's queued and owed events go
    uint32_t keep;         // state bits that stay, besides kDestroying
    Report report;         // how Disconnected reaches the script, when it was connected
    bool sendDeferred;     // what a Write left for the I/O thread is sent first
    bool closeBehind;      // an I/O thread may close the socket, after the script goes on
};

// Close, Disconnect, Connected = false, and a new Connect or Accept of an
// endpoint that is connected. (CloseEndpoint has sent a deferred Write's
// bytes before, so that a connection they find lost ends as at the Write.)
constexpr Ending kClosedByScript{.detach = true,
                                 .restoreBlocking = true,
                                 .shutDown = true,
                                 .forgetEvents = true,
                                 .keep = 0,
                                 .report = Report::kRaiseAtOnce,
                                 .sendDeferred = false,
                                 .closeBehind = true};
// The destructor, which purges the queue itself afterwards, and has sent a
// deferred Write's bytes before it marked the endpoint kDestroying.
constexpr Ending kDestroyed{.detach = true,
                            .restoreBlocking = false,
                            .shutDown = true,
                            .forgetEvents = false,
                            .keep = 0,
                            .report = Report::kRaiseAtOnce,
                            .sendDeferred = false,
                            .closeBehind = true};
// What an earlier connection left (a failed connect's socket, a socket whose
// peer closed) before a new one starts, and an attempt abandoned. Bits of
// events still queued stay.
constexpr Ending kReplaced{.detach = true,
                           .restoreBlocking = false,
                           .shutDown = false,
                           .forgetEvents = false,
                           .keep = kPendingBits,
                           .report = Report::kNothing,
                           .sendDeferred = false,
                           .closeBehind = false};
// The peer closed or reset the connection and the socket is drained: only
// Disconnected reaches the script; received bytes stay in the input buffer.
// The socket stays with its I/O thread until the script's thread is done
// with the endpoint (its event is never signalled again). Bytes written
// before the close was seen still go, as a Write's own send would have sent
// them.
constexpr Ending kClosedByPeer{.detach = false,
                               .restoreBlocking = false,
                               .shutDown = false,
                               .forgetEvents = true,
                               .keep = 0,
                               .report = Report::kPost,
                               .sendDeferred = true,
                               .closeBehind = false};
// A receive or send found the connection gone (reset, network down...).
constexpr Ending kLost{.detach = false,
                       .restoreBlocking = false,
                       .shutDown = true,
                       .forgetEvents = false,
                       .keep = kPendingBits,
                       .report = Report::kPost,
                       .sendDeferred = false,
                       .closeBehind = false};

bool IsConnectionLoss(int error);
bool OweSendRetry(TCPEndpointData* data);
SOCKET SendOutputLocked(TCPEndpointData* data, bool resume);

// Hands the ciphertext waiting in the link to the socket for as long as it
// takes bytes. False when the connection turned out lost.
bool FlushCiphertextLocked(TCPEndpointData* data, SOCKET s) {
    TlsLink& link = *data->tls;
    if (IoSending(&data->io)) return true;  // its completion resumes
    while (link.outgoingSent < link.outgoing.size()) {
        size_t left = link.outgoing.size() - link.outgoingSent;
        WSABUF buffer{static_cast<ULONG>(left), link.outgoing.data() + link.outgoingSent};
        DWORD sent = 0;
        if (WSASend(s, &buffer, 1, &sent, 0, nullptr, nullptr) == 0) {
            if (sent == 0) {
                OweSendRetry(data);
                return true;
            }
            link.outgoingSent += sent;
            continue;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            error = IoSendRest(&data->io, link.outgoing.data() + link.outgoingSent, static_cast<uint32_t>(left));
            if (error == 0) {
                data->sendRetry = false;
                return true;  // FD_WRITE resumes
            }
        }
        if (IsConnectionLoss(error)) return false;
        if (!OweSendRetry(data)) PostEndpointError(data, MapSocketError(error));
        return true;
    }
    link.outgoing.clear();
    link.outgoingSent = 0;
    return true;
}

// Encrypts what the script wrote, a bounded run ahead of the socket, and
// sends it. all: everything in the output buffer, however much (a close).
bool SendPlaintextLocked(TCPEndpointData* data, SOCKET s, bool all) {
    TlsLink& link = *data->tls;
    TSBuffer* output = data->outputBuffer;
    for (;;) {
        if (!FlushCiphertextLocked(data, s)) return false;
        if (!link.outgoing.empty() && !all) return true;
        if (!output || output->GetSize() == 0 || link.failure != 0) return true;
        if (!link.established() || link.session->closeNotifySent()) return true;
        uint32_t take = output->GetSize();
        if (!all && take > kTlsSendAhead) take = kTlsSendAhead;
        if (!link.session->Write(reinterpret_cast<const char*>(output->GetData()), take)) return true;
        output->Remove(kRemoveFromFront, take);
        link.sentSinceComplete = true;
    }
}

// The script closes an established connection: the rest of its plaintext,
// then close_notify, as far as the socket takes them now (as a plain
// connection's unsent bytes, what it cannot take is dropped).
void FinishTlsLocked(TCPEndpointData* data, SOCKET s) {
    TlsLink* link = data->tls;
    if (!link || !link->session || link->failure != 0) return;
    if (!SendPlaintextLocked(data, s, true)) return;
    link->session->Close();
    FlushCiphertextLocked(data, s);
}

// Plaintext held back by a full input buffer goes in as room allows.
void DeliverPendingLocked(TCPEndpointData* data) {
    TlsLink& link = *data->tls;
    TSBuffer* input = data->inputBuffer;
    if (link.pending.empty() || !input || input->GetFreeSpace() == 0) return;
    size_t fits = input->GetFreeSpace();
    if (fits > link.pending.size()) fits = link.pending.size();
    if (!input->Append(link.pending.data(), static_cast<uint32_t>(fits))) return;  // a read asks again
    link.pending.erase(0, fits);
    PostDataAvailable(data);
}

enum class TlsOutcome { kGoOn, kPeerDone, kSessionFailed, kSocketLost };

// One round of an encrypted connection on its I/O thread: plaintext held
// back, ciphertext received into the session, plaintext written out.
TlsOutcome PumpTlsLocked(TCPEndpointData* data, SOCKET s, char* chunk) {
    TlsLink& link = *data->tls;
    tavrel::tls::Session* session = link.session.get();
    DeliverPendingLocked(data);
    bool lost = false;
    bool received = false;
    bool asked = false;  // a receive was made that may find more later
    for (int round = 0;; ++round) {
        bool peerClosed = (data->state.load() & kPeerClosed) != 0;
        // Without FD_READ to come back for them, a closed peer's last bytes
        // are received while there is room.
        if (round >= 8 && !peerClosed) break;
        if (link.failure != 0 || link.peerEnded || !link.pending.empty()) break;
        TSBuffer* input = data->inputBuffer;
        if (link.established() && (!input || input->GetFreeSpace() == 0)) break;
        WSABUF into{static_cast<ULONG>(kTlsReceiveChunk), chunk};
        DWORD got = 0;
        DWORD flags = 0;
        asked = true;
        if (WSARecv(s, &into, 1, &got, &flags, nullptr, nullptr) == 0) {
            if (got == 0) {
                asked = false;
                session->TransportEnded();
                break;
            }
            session->BytesArrived(chunk, got);
            received = true;
            continue;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) break;
        if (IsConnectionLoss(error)) {
            lost = true;
        } else {
            PostEndpointError(data, MapSocketError(error));
        }
        break;
    }
    if (asked && !lost) IoReadAgain(&data->io);
    if (!lost && link.peerEnded && link.pending.empty() && link.closeNotified() && !session->closeNotifySent()) {
        // Answered in kind, as a peer that waits for ours expects.
        if (SendPlaintextLocked(data, s, true)) session->Close();
    }
    if (!lost && !SendPlaintextLocked(data, s, false)) lost = true;
    if (!lost && link.outgoing.empty() && link.sentSinceComplete && data->outputBuffer &&
        data->outputBuffer->GetSize() == 0) {
        link.sentSinceComplete = false;
        data->outputBuffer->ReleaseIfEmpty();  // the next Write takes memory again if it needs it
        PostSendComplete(data);
    }
    // Nothing came and nothing waits to be read: the buffer gives its memory back.
    if (!received && link.pending.empty() && data->inputBuffer) data->inputBuffer->ReleaseIfEmpty();
    if (lost && !link.established() && link.failure == 0) link.failure = tavrel::tls::kClosedDuringHandshake;
    if (link.failure != 0) return TlsOutcome::kSessionFailed;
    if (lost) return TlsOutcome::kSocketLost;
    if (link.peerEnded && link.pending.empty()) return TlsOutcome::kPeerDone;
    return TlsOutcome::kGoOn;
}

// The one place a connection ends and its socket is closed. The socket is
// closed under both buffer locks, so a send or receive in progress always has
// a live socket, and the I/O thread never takes events for a closed
// (perhaps reused) handle. expected: the socket the caller saw fail; the connection is left
// alone if another thread ended it meanwhile. 0 ends whatever there is.
// Never called with a buffer lock held.
void EndConnection(TCPEndpointData* data, const Ending& how, SOCKET expected = 0) {
    if (how.detach) IoDetach(&data->io);
    uint32_t state = 0;
    bool announced = false;
    {
        BufferLocks locks(data);
        SOCKET s = data->io.socket.load();
        if (expected != 0 && s != expected) return;
        // A send left to the I/O thread goes before the socket does; a loss
        // it meets changes nothing, as the connection ends here anyway.
        if (s && how.sendDeferred && data->sendDeferred.exchange(false)) SendOutputLocked(data, false);
        // Only a connection whose Connected was posted reports its end: an
        // encrypted one that never finished its handshake does not.
        announced = PlaintextOpen(data);
        // The script ends it: what it wrote and close_notify go first.
        if (s && announced && how.detach && how.shutDown) FinishTlsLocked(data, s);
        // Events go before the state does, so a poll that sees the
        // connection ended cannot raise one of them meanwhile.
        if (how.forgetEvents) ForgetEndpointEvents(data);
        data->io.socket.store(0);
        state = data->state.fetch_and(kDestroying | how.keep);
        if (s) {
            // The end of the stream, delivered as the socket closes, is left
            // to a port thread while events wait behind this one, as a Write's
            // send is; with none waiting it goes at once, for the peer's sake.
            const bool later = how.closeBehind && !data->holdsLocalPort && QueuedEventCount() > 0;
            IoCloseSocket(s, how.restoreBlocking, how.shutDown && (state & kConnected) != 0, later);
        }
        if (how.report == Report::kPost && announced) PostDisconnected(data);
    }
    if (how.report != Report::kRaiseAtOnce) return;
    if (!announced) {
        // The peer closed first: its Disconnected, which would have cleared
        // the address, went with the events.
        HostReplaceString(&data->remoteAddress, nullptr);
        return;
    }
    // Raised last: a handler that connects again finds a clean endpoint, and
    // keeps the address of its new connection.
    uint32_t ended = data->connection.load();
    RaiseDisconnected(data);
    if (data->connection.load() == ended) HostReplaceString(&data->remoteAddress, nullptr);
}

bool IsConnectionLoss(int error) {
    switch (error) {
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAENETRESET:
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH:
        case WSAEDISCON: return true;
        default: return false;
    }
}

bool HasText(REALstring string) { return HostStringLength(string) > 0; }

// Hands the connection to come to the engine (whose threads start with the
// first one). False, with the failure reported, when that cannot be had.
bool StartServing(TCPEndpointData* data) {
    data->sendRetry = false;  // a new connection reports its own send errors
    if (int error = IoAttach(&data->io); error != 0) {
        PostEndpointError(data, EngineFailureCode(error));
        return false;
    }
    return true;
}

bool Abandon(TCPEndpointData* data) {
    EndConnection(data, kReplaced);
    return false;
}

// A new connection starts: the earlier one and its peer's address go, and so
// do the bytes it left in the buffers. Unsent bytes were meant for the earlier
// peer and unread ones came from it; neither belongs to the new connection.
void BeginConnection(TCPEndpointData* data) {
    EndConnection(data, kReplaced);
    data->connection.fetch_add(1);
    HostReplaceString(&data->remoteAddress, nullptr);
    BufferLocks locks(data);
    data->inputDrained = false;
    data->sendDeferred = false;
    data->holdsLocalPort = false;
    for (TSBuffer* buffer : {data->inputBuffer, data->outputBuffer}) {
        if (!buffer) continue;
        buffer->SetSize(0);
        buffer->ReleaseIfEmpty();
    }
}

// The address is bound whenever LocalAddress holds text.
bool BindLocalAddress(TCPEndpointData* data, SOCKET s) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ParseDottedAddress(HostStringText(data->localAddress));
    local.sin_port = htons(static_cast<u_short>(data->localPort & 0xFFFF));
    // No local address answers to all ones: refused as the system refuses an
    // address it does not have, also where a bind would take it (Wine does).
    if (local.sin_addr.s_addr == INADDR_NONE) {
        PostEndpointError(data, WSAEADDRNOTAVAIL);
        return false;
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        data->holdsLocalPort = local.sin_port != 0;
        return true;
    }
    PostEndpointError(data, WSAGetLastError());
    return false;
}

bool ResolveRemoteAddress(TCPEndpointData* data) {
    sockaddr_in& remote = data->remoteSockAddr;
    remote = sockaddr_in{};
    remote.sin_family = AF_INET;
    std::string name;
    if (!AddressText(HostStringText(data->address), &name)) return false;
    remote.sin_addr.s_addr = inet_addr(name.c_str());
    if (remote.sin_addr.s_addr == INADDR_NONE) {
        hostent* host = gethostbyname(name.c_str());
        if (!host || !host->h_addr_list || !host->h_addr_list[0] || host->h_length <= 0) return false;
        size_t length = static_cast<size_t>(host->h_length);
        std::memcpy(&remote.sin_addr, host->h_addr_list[0],
                    length < sizeof remote.sin_addr ? length : sizeof remote.sin_addr);
    }
    remote.sin_port = htons(static_cast<u_short>(data->port & 0xFFFF));
    return true;
}

// The socket connected (or was accepted): a plain connection is announced,
// an encrypted one begins its handshake, which its I/O thread carries on.
// Under both buffer locks.
void TransportConnectedLocked(TCPEndpointData* data) {
    if (!data->tls) {
        PostConnected(data);
        return;
    }
    data->tls->session->Start();
    if (!OnEndpointWorker()) IoWake(&data->io);
}

// Starts the connect, whose outcome FD_CONNECT brings, with both buffer
// locks held so that the I/O thread cannot act on the socket before the state
// says what it is. The error to report, or 0.
int StartConnect(TCPEndpointData* data, SOCKET s) {
    BufferLocks locks(data);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&data->remoteSockAddr);
    return IoConnect(&data->io, s, to, sizeof data->remoteSockAddr);
}

// The connect of a completion port needs a bound socket: any address, a port
// the system picks, as a plain connect would.
bool BindAnyAddress(TCPEndpointData* data, SOCKET s) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) return true;
    PostEndpointError(data, WSAGetLastError());
    return false;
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

// A send to try again on the I/O thread, which then looks every
// kRetryLookMs ms: one asleep with no time-out is woken for it. True when one
// was owed already.
bool OweSendRetry(TCPEndpointData* data) {
    if (data->sendRetry.exchange(true)) return true;
    if (!OnEndpointWorker()) IoWake(&data->io);
    return false;
}

// Sends for as long as the socket takes bytes. resume: called because the
// socket takes data again (FD_WRITE) or to retry after an error, so a send
// left waiting by kSending goes on. The socket that was lost, or 0.
SOCKET SendOutputLocked(TCPEndpointData* data, bool resume) {
    uint32_t state = data->state.load();
    if (!(state & kSocketOpen) || !(state & kConnected) || (state & kDestroying)) return 0;
    if (IoSending(&data->io)) return 0;  // its completion resumes
    if (resume) {
        data->state.fetch_and(~kSending);
    } else if (state & kSending) {
        return 0;  // waiting for FD_WRITE
    }
    TSBuffer* output = data->outputBuffer;
    if (!output || output->GetSize() == 0) return 0;
    SOCKET s = data->io.socket.load();
    while (output->GetSize() > 0) {
        data->state.fetch_or(kSending);
        WSABUF buffer{output->GetSize(), reinterpret_cast<char*>(output->GetData())};
        DWORD sent = 0;
        if (WSASend(s, &buffer, 1, &sent, 0, nullptr, nullptr) == 0) {
            if (sent > 0) {
                output->Remove(kRemoveFromFront, sent);
                continue;
            }
            // Nothing taken and nothing said: the I/O thread tries again.
            data->state.fetch_and(~kSending);
            OweSendRetry(data);
            return 0;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // The engine sends the next bytes as the socket takes them;
            // they leave the buffer once sent.
            error = IoSendRest(&data->io, reinterpret_cast<const char*>(output->GetData()), output->GetSize());
            if (error == 0) {
                data->sendRetry = false;
                return 0;  // FD_WRITE resumes
            }
        }
        data->state.fetch_and(~kSending);
        if (IsConnectionLoss(error)) return s;
        // Reported once; the I/O thread tries again on its next look.
        if (!OweSendRetry(data)) PostEndpointError(data, MapSocketError(error));
        return 0;
    }
    data->state.fetch_and(~kSending);
    data->sendRetry = false;
    output->ReleaseIfEmpty();  // the next Write takes memory again if it needs it
    PostSendComplete(data);
    return 0;
}

void SendOutput(TCPEndpointData* data, bool resume) {
    SOCKET lost = 0;
    {
        std::lock_guard<std::mutex> lock(data->outputLock);
        lost = SendOutputLocked(data, resume);
    }
    if (lost) EndConnection(data, kLost, lost);
}

void HandleNetworkEvents(TCPEndpointData* data, SOCKET s, const WSANETWORKEVENTS& events) {
    if (events.lNetworkEvents & FD_CONNECT) {
        int error = events.iErrorCode[FD_CONNECT_BIT];
        if (error == 0) {
            // As at an immediate connect: a write or read of the script's
            // thread that sees kConnected cannot post before Connected.
            BufferLocks locks(data);
            data->state.fetch_or(kConnected);
            TransportConnectedLocked(data);
        } else {
            PostEndpointError(data, MapSocketError(error));
        }
    }
    // A graceful close: what the peer sent before is received as the script
    // makes room, and the connection ends once the socket is drained (Windows
    // may report FD_CLOSE with bytes unread). A reset took them: it ends now.
    // A send the engine made failed: as when the send was the script's own.
    if (int error = (events.lNetworkEvents & FD_WRITE) ? events.iErrorCode[FD_WRITE_BIT] : 0; error != 0) {
        data->state.fetch_and(~kSending);
        if (IsConnectionLoss(error)) {
            EndConnection(data, kLost, s);
            return;
        }
        if (!OweSendRetry(data)) PostEndpointError(data, MapSocketError(error));
    }
    bool closed = (events.lNetworkEvents & FD_CLOSE) != 0;
    if (closed) data->state.fetch_or(kPeerClosed);
    if (closed && events.iErrorCode[FD_CLOSE_BIT] != 0) {
        if (data->tls && !data->tls->established()) {
            PostEndpointError(data, tavrel::tls::kClosedDuringHandshake);
            EndConnection(data, kLost, s);
            return;
        }
        EndConnection(data, kClosedByPeer, s);
        return;
    }
    if (data->tls) return;  // the serve pumps the session next
    if (closed || (events.lNetworkEvents & FD_READ)) ReceiveData(data);
    if ((events.lNetworkEvents & FD_WRITE) && events.iErrorCode[FD_WRITE_BIT] == 0) SendOutput(data, true);
}

// Bytes the engine sent for the endpoint leave what it kept of them. Under
// both buffer locks.
void DropSentLocked(TCPEndpointData* data, uint32_t sent) {
    if (data->tls) {
        TlsLink& link = *data->tls;
        link.outgoingSent = std::min(link.outgoing.size(), link.outgoingSent + sent);
        return;
    }
    TSBuffer* output = data->outputBuffer;
    if (!output) return;
    output->Remove(kRemoveFromFront, std::min(sent, output->GetSize()));
    if (output->GetSize() > 0) return;  // the resumed send goes on
    // Those were the last: the send ends here, as when its loop empties the buffer.
    data->state.fetch_and(~kSending);
    data->sendRetry = false;
    output->ReleaseIfEmpty();
    PostSendComplete(data);
}

// Taken under both buffer locks, so what the engine sent leaves the buffers
// before anything else looks at them.
void ServeNetworkEvents(TCPEndpointData* data) {
    WSANETWORKEVENTS events{};
    bool served = false;
    SOCKET s = 0;
    {
        BufferLocks locks(data);
        s = data->io.socket.load();
        uint32_t sent = 0;
        served = IoTakeEvents(&data->io, &events, &sent) && s;
        if (s && sent > 0) DropSentLocked(data, sent);
    }
    if (served) HandleNetworkEvents(data, s, events);
}

// Only a send to try again needs a periodic look; everything else sets the
// event: the socket's network events, a send the script's thread leaves owed
// (OweSendRetry). Owed events are retried by TSPoll, and a full
// input buffer is received into by the read that makes room.
uint32_t NextLook(TCPEndpointData* data) { return data->sendRetry.load() ? kRetryLookMs : WSA_INFINITE; }

// An encrypted connection's round, whatever woke the thread: the socket, or
// the script's thread making room or writing.
void PumpTls(TCPEndpointData* data) {
    TlsOutcome outcome = TlsOutcome::kGoOn;
    int32_t failure = 0;
    SOCKET s = 0;
    {
        BufferLocks locks(data);
        s = data->io.socket.load();
        uint32_t state = data->state.load();
        if (!s || !(state & kConnected) || (state & kDestroying) || !data->tls->session) return;
        data->sendRetry = false;
        try {
            thread_local std::unique_ptr<char[]> chunk;
            if (!chunk) chunk = std::make_unique<char[]>(kTlsReceiveChunk);
            outcome = PumpTlsLocked(data, s, chunk.get());
        } catch (...) {
            if (data->tls->failure == 0) data->tls->failure = kNotEnoughMemory;
            outcome = TlsOutcome::kSessionFailed;
        }
        failure = data->tls->failure;
    }
    switch (outcome) {
        case TlsOutcome::kGoOn: return;
        case TlsOutcome::kSessionFailed:
            PostEndpointError(data, failure);
            EndConnection(data, kLost, s);
            return;
        case TlsOutcome::kSocketLost: EndConnection(data, kLost, s); return;
        case TlsOutcome::kPeerDone: EndConnection(data, kClosedByPeer, s); return;
    }
}

uint32_t ServeEndpoint(void* owner, bool signalled) {
    EndpointWorkerMark mark;
    TCPEndpointData* data = static_cast<TCPEndpointData*>(owner);
    if (signalled) ServeNetworkEvents(data);
    if (data->tls) {
        PumpTls(data);
        return NextLook(data);
    }
    // After the enumeration, which reset the event: a Write that marks its
    // send later sets the event again. (Bytes written before a peer's close
    // that the enumeration found went as the connection ended.)
    SendDeferredOutput(data);
    if (data->sendRetry.load()) SendOutput(data, true);
    return NextLook(data);
}

void EndpointWaitFailed(void* owner, int error) {
    EndpointWorkerMark mark;
    PostEndpointError(static_cast<TCPEndpointData*>(owner), WaitFailureCode(error));
}

enum class Received { kBytes, kMore, kEnded, kGone };

Received ReceiveLocked(TCPEndpointData* data, SOCKET* from) {
    uint32_t state = data->state.load();
    if (!(state & kSocketOpen) || !(state & kConnected)) return Received::kMore;
    TSBuffer* buffer = data->inputBuffer;
    if (!buffer) return (state & kPeerClosed) ? Received::kEnded : Received::kMore;
    SOCKET s = data->io.socket.load();
    *from = s;
    // Takes at most the free space, as one receive of it would. The buffer's
    // memory grows only when the bytes outgrow it: a receive that fills the
    // room there is grows it to the capacity and takes the rest. Memory that
    // cannot be had stops it as a full buffer does: the socket keeps the
    // bytes, and a read of the script asks again.
    Received outcome = Received::kMore;
    data->inputDrained = false;
    // Every receive asks the engine to announce what comes next, as event
    // selection re-enables FD_READ; one that ends the connection does not.
    // DataAvailable goes after that request, so the script's thread, woken
    // by it, does not wait for the input lock while the request is made.
    struct AfterReceive {
        TCPEndpointData* data;
        bool asked = false;
        bool arrived = false;
        ~AfterReceive() {
            if (asked) IoReadAgain(&data->io);
            if (arrived) PostDataAvailable(data);
        }
    } again{data};
    while (buffer->GetFreeSpace() > 0 && (buffer->GetRoom() > 0 || buffer->Reserve(buffer->GetFreeSpace()))) {
        const uint32_t room = buffer->GetRoom();
        WSABUF into{room, reinterpret_cast<char*>(buffer->GetEnd())};
        DWORD received = 0;
        DWORD flags = 0;
        again.asked = true;
        if (WSARecv(s, &into, 1, &received, &flags, nullptr, nullptr) != 0) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                data->inputDrained = true;
                return outcome;
            }
            if (IsConnectionLoss(error)) {
                again.asked = false;
                return Received::kGone;
            }
            PostEndpointError(data, MapSocketError(error));
            return outcome;
        }
        // Drained after the peer's close; after bytes, the next receive meets the end.
        if (received == 0) {
            again.asked = false;
            return outcome == Received::kBytes ? outcome : Received::kEnded;
        }
        buffer->SetSize(buffer->GetSize() + received);
        again.arrived = true;
        outcome = Received::kBytes;
        if (received < room) {
            data->inputDrained = true;  // a stream's receive takes all there is, up to the room
            break;
        }
    }
    return outcome;
}

}  // namespace

void InitEndpointEngine(TCPEndpointData* data) {
    data->io.owner = data;
    data->io.serve = ServeEndpoint;
    data->io.failed = EndpointWaitFailed;
    data->io.kind = IoKind::kPort;
}

void DestroyEndpointEngine(TCPEndpointData* data) {
    EndConnection(data, kDestroyed);
    IoRelease(&data->io);
}

void StopServing(TCPEndpointData* data) { IoDetach(&data->io); }

namespace {

bool OutOfMemory(TCPEndpointData* data);

bool Connect(TCPEndpointData* data) {
    if (data->state.load() & kDestroying) return false;
    TakeWorkerError(data);
    if (!HasText(data->address) || data->port == 0) {
        PostEndpointError(data, kNoAddress);
        return false;
    }
    // With the socket taken from its I/O thread, a connect under way cannot
    // complete unseen between the test below and the teardown of the earlier
    // connection.
    StopServing(data);
    TakeWorkerError(data);
    if (data->state.load() & kConnected) {
        CloseEndpoint(data);
        // Its Disconnected handler connected again: that is the new connection.
        if (IoAttached(&data->io)) return true;
    }
    BeginConnection(data);
    if (data->tls) {
        if (int32_t code = data->tls->Prepare(tavrel::tls::Role::Client)) {
            PostEndpointError(data, code);
            return false;
        }
        if (!data->tls->Renew()) return OutOfMemory(data);
    }
    if (!StartServing(data)) return false;
    SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        PostEndpointError(data, MapSocketError(WSAGetLastError()));
        StopServing(data);
        return false;
    }
    data->io.socket = s;
    data->state.fetch_or(kSocketOpen);
    if (HasText(data->localAddress) ? !BindLocalAddress(data, s) : !BindAnyAddress(data, s)) return Abandon(data);
    if (!ResolveRemoteAddress(data)) {
        PostEndpointError(data, kBadAddress);
        return Abandon(data);
    }
    win32::u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return Abandon(data);
    if (int error = StartConnect(data, s)) {
        PostEndpointError(data, error == WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : error);
        return Abandon(data);
    }
    return true;
}

bool Accept(TCPEndpointData* data, REALobject request) {
    if (data->state.load() & kDestroying) return false;
    TakeWorkerError(data);
    ConnectionRequestData* taken = request ? RequestData(request) : nullptr;
    if (!taken || taken->socket.load() == 0) {
        PostEndpointError(data, kBadRequest);
        return false;
    }
    // Settings that cannot serve leave the endpoint and the request as they
    // were, as any other failed Accept.
    if (data->tls) {
        if (int32_t code = data->tls->Prepare(tavrel::tls::Role::Server)) {
            PostEndpointError(data, code);
            return false;
        }
    }
    if (data->state.load() & kSocketOpen) CloseEndpoint(data);
    BeginConnection(data);
    if (data->tls && !data->tls->Renew()) return OutOfMemory(data);
    if (!StartServing(data)) return false;  // the request keeps its socket and closes it
    SOCKET s = taken->socket.exchange(0);
    int selectError = 0;
    // A plain connection's first bytes, often sent with the connect, are
    // received here rather than announced to an I/O thread that would hand
    // them back: one hand-off less before the script sees them. Even while
    // events wait: handing the bytes over costs this thread a wake-up of an
    // I/O thread, which is dearer than the receive.
    const bool receiveNow = !data->tls;
    {
        BufferLocks locks(data);
        data->io.socket = s;
        data->state.fetch_or(kSocketOpen | kBound | kConnected);
        FetchRemoteAddress(data, s);
        selectError = IoStartStream(&data->io, s, !receiveNow);
        if (selectError == 0) TransportConnectedLocked(data);
    }
    if (selectError == 0) {
        if (receiveNow) {
            ReceiveData(data);
            // Whatever that receive found, later bytes are announced (a
            // receive that made no call asked for nothing).
            std::lock_guard<std::mutex> input(data->inputLock);
            if (data->io.socket.load()) IoReadAgain(&data->io);
        }
        return true;
    }
    PostEndpointError(data, EngineFailureCode(selectError));
    HostReplaceString(&data->remoteAddress, nullptr);
    return Abandon(data);
}

// Memory ran out (a name, a thread, a socket's record): what was begun is
// undone, and the script is told -3211.
bool OutOfMemory(TCPEndpointData* data) {
    PostEndpointError(data, kNotEnoughMemory);
    return Abandon(data);
}

}  // namespace

bool ConnectEndpoint(TCPEndpointData* data) {
    try {
        return Connect(data);
    } catch (...) { return OutOfMemory(data); }
}

bool AcceptRequest(TCPEndpointData* data, REALobject request) {
    try {
        return Accept(data, request);
    } catch (...) { return OutOfMemory(data); }
}

void CloseEndpoint(TCPEndpointData* data) {
    StopServing(data);
    TakeWorkerError(data);  // before its event goes with the others
    SendDeferredOutput(data);
    EndConnection(data, kClosedByScript);
}

void ReceiveData(TCPEndpointData* data) {
    // An encrypted endpoint receives only on its I/O thread, woken for it.
    if (data->tls) {
        if (!OnEndpointWorker()) IoWake(&data->io);
        return;
    }
    SOCKET s = 0;
    Received outcome;
    do {
        std::lock_guard<std::mutex> input(data->inputLock);
        outcome = ReceiveLocked(data, &s);
        // Nothing came and nothing waits to be read: the connection is idle
        // (or over), and the buffer gives its memory back.
        if (outcome != Received::kBytes && data->inputBuffer) data->inputBuffer->ReleaseIfEmpty();
        // Once the peer closed, no FD_READ may announce the end: receive on
        // while there is room, until the socket answers its end (each round
        // fills some of the buffer's free space, so this ends).
    } while (outcome == Received::kBytes && (data->state.load() & kPeerClosed));
    if (outcome == Received::kMore || outcome == Received::kBytes) return;
    bool peerDone = outcome == Received::kEnded || (data->state.load() & kPeerClosed);
    EndConnection(data, peerDone ? kClosedByPeer : kLost, s);
}

bool ReadMustReceiveLocked(TCPEndpointData* data) {
    if (data->tls || !data->inputDrained || (data->state.load() & kPeerClosed)) return true;
    if (data->inputBuffer) data->inputBuffer->ReleaseIfEmpty();
    return false;
}

void SendData(TCPEndpointData* data) {
    if (data->tls) {
        if (!OnEndpointWorker()) IoWake(&data->io);
        return;
    }
    // With events waiting behind the one being handled, the script's thread
    // is what holds the connections up, and a small send is mostly the
    // kernel's delivery to the peer: the I/O thread, otherwise idle, sends
    // instead. With none waiting the send is at once, for the round trip's
    // sake. Either way the bytes go in the order written.
    if (QueuedEventCount() > 0 && IoAttached(&data->io)) {
        if (!data->sendDeferred.exchange(true)) IoWake(&data->io);
        return;
    }
    SendOutput(data, false);
}

// By whichever thread takes the mark first: the I/O thread, or the
// script's thread when it must not wait for it. Only a plain endpoint's Write
// marks its send.
void SendDeferredOutput(TCPEndpointData* data) {
    // The script's thread looks under the lock even when the mark is gone:
    // the I/O thread may have taken it and be sending still, and what the
    // script does next (read the buffer's figures, close, destroy the
    // endpoint, which stops any send) must find those bytes sent.
    if (OnEndpointWorker() && !data->sendDeferred.load()) return;
    SOCKET lost = 0;
    {
        // Taken under the output lock: a Write that finds the mark gone finds
        // the bytes it stood for sent, not still on their way.
        std::lock_guard<std::mutex> lock(data->outputLock);
        if (!data->sendDeferred.exchange(false)) return;
        lost = SendOutputLocked(data, false);
    }
    if (lost) EndConnection(data, kLost, lost);
}
