// One socket as the I/O threads serve it, and the calls that hand it to them.
//
// Two ways of serving, one structure. A connection (kPort) is served through
// one I/O completion port by a fixed few threads, however many connections
// there are: it keeps a zero-byte receive in flight while idle, which pins
// no buffer and completes when bytes (or the end) arrive, and sends what the
// socket does not take at once as one overlapped send. Its completions are
// handed to the owner as the network events they stand for (IoTakeEvents), so
// the owner's rules read as those of event selection. Listeners, datagram
// sockets and the ping socket (kGroup) are few and wait on event objects:
//
// A few threads each wait on up to kGroupCapacity sockets' event objects and
// one wake event of their own (WSAWaitForMultipleEvents takes 64 at most).
// Each wake, the thread serves every socket whose event is signalled or whose
// look is due, then waits again. A socket joins a group that has room, or a
// new group's thread is started; a group left without sockets ends after
// kIdleGroupMs. The engine knows nothing of the class that owns a socket: it
// calls back through serve and failed with the owner's pointer.
//
// Who touches what: the owner fills owner, serve, failed and keeps socket and
// event; networkEvents is the serving side's to use. The rest is the
// engine's, changed only inside the calls below, under the group's lock.
//
// Teardown: IoDetach returns once the group thread no longer touches the
// IoSocket nor calls its owner (it waits only when the thread is serving
// that very socket at that moment, for which a serve takes microseconds).
// The event may still sit in a wait the group thread began before: it is
// pinned there, so the owner neither closes nor reuses it; IoAttach makes a
// fresh one in that case and IoRelease hands it to the group, which closes
// it once its wait ended. A connection's record on the port is orphaned by
// IoDetach (waiting likewise only for a serve of it under way); the
// operations it has in flight complete, cancelled once the owner closes the
// socket, and the last one frees it. A connection's socket is never attached
// twice: each connection is a fresh socket and a fresh record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/IoThreads.h"
#include "platform/WinSock2.h"

class IoGroup;
struct PortEntry;

enum class IoKind { kGroup, kPort };

struct IoSocket {
    // Runs on a group thread when the event is signalled (true) or the look
    // it asked for is due (false). Answers the milliseconds until its next
    // look, or WSA_INFINITE when only the event needs to wake it.
    using Serve = uint32_t (*)(void* owner, bool signalled);
    // The group's wait failed (error: a Windows Sockets code), once per run
    // of failures; the group pauses and tries again.
    using Failed = void (*)(void* owner, int error);

    void* owner = nullptr;
    Serve serve = nullptr;
    Failed failed = nullptr;
    IoKind kind = IoKind::kGroup;  // set before the first IoAttach
    std::atomic<win32::SOCKET> socket{0};
    win32::WSAEVENT event = win32::WSA_INVALID_EVENT;
    win32::WSANETWORKEVENTS networkEvents{};

    // The engine's: the group serving it, or holding its event in a wait.
    std::shared_ptr<IoGroup> group;
    int slot = -1;
    uint64_t token = 0;
    bool attached = false;
    // The port's record of this attachment: its operations in flight
    // outlive a detach, so it is not the socket's own.
    PortEntry* entry = nullptr;
};

inline constexpr int kIdleGroupMs = 5000;
// Between two tries of a wait that failed.
inline constexpr uint32_t kFailedWaitPause = 10;  // milliseconds

// A group's socket: makes the event if there is none (or the old one is
// pinned) and hands the socket to a group. A connection: a fresh record on
// the port, whose threads start if none run. 0, or the Windows Sockets code of what could not be had
// (WSA_NOT_ENOUGH_MEMORY for a thread or memory). Never throws.
int IoAttach(IoSocket* io);
// Ends the serving; nothing of io is touched by a group once it returns.
// Never called from a group thread. Does nothing when not attached.
void IoDetach(IoSocket* io);
bool IoAttached(const IoSocket* io);
// Detaches, and the event goes (closed now, or by the group once its wait
// ended). The destructor's last step.
void IoRelease(IoSocket* io);
// The owner's serve is to run soon (a group's: its event is set). From any
// thread; does nothing when not attached.
void IoWake(IoSocket* io);

// A connection's calls (kPort), made with the owner's lock on the socket held
// (the socket stays open meanwhile). Each answers 0 or the Windows Sockets code.
//
// Serves `s`, connected: reads are announced from now on, or (announce
// false) once the owner has received and asked for them (IoReadAgain).
int IoStartStream(IoSocket* io, win32::SOCKET s, bool announce);
// Serves `s`, bound, and connects it; FD_CONNECT tells the outcome.
int IoConnect(IoSocket* io, win32::SOCKET s, const win32::sockaddr* to, int length);
// The owner called receive on the socket and it may hold more later: the next
// bytes (or the end) are announced as FD_READ, a reset as FD_CLOSE.
void IoReadAgain(IoSocket* io);
// The socket took no more: the engine sends up to kPortSendChunk of `bytes`
// (copied) and announces FD_WRITE once they went. The owner keeps them until
// then (they still count as unsent) and sends nothing else meanwhile.
int IoSendRest(IoSocket* io, const char* bytes, uint32_t length);
// An IoSendRest is under way.
bool IoSending(const IoSocket* io);
// What happened since the last call, as event selection records it, and the
// bytes an IoSendRest sent (which the owner now drops); errors of a send in
// iErrorCode[FD_WRITE_BIT]. False when nothing happened.
bool IoTakeEvents(IoSocket* io, win32::WSANETWORKEVENTS* events, uint32_t* sent);

// Closes a connection's socket the owner took from the engine: shut down
// both ways first (shutDown), put back to blocking (restoreBlocking). With
// `later`, a port thread does it after the caller goes on: the end of the
// stream is delivered as the shutdown and close run, on loopback the peer's
// own receive with it, and that need not hold the owner up. Done at once
// when no port thread can take it; never needs memory.
void IoCloseSocket(win32::SOCKET s, bool restoreBlocking, bool shutDown, bool later);

inline constexpr uint32_t kPortSendChunk = 64 * 1024;
