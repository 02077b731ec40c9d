// One socket as the I/O threads serve it, and the calls that hand it to them.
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
// it once its wait ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/IoThreads.h"
#include "platform/WinSock2.h"

class IoGroup;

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
    std::atomic<win32::SOCKET> socket{0};
    win32::WSAEVENT event = win32::WSA_INVALID_EVENT;
    win32::WSANETWORKEVENTS networkEvents{};

    // The engine's: the group serving it, or holding its event in a wait.
    std::shared_ptr<IoGroup> group;
    int slot = -1;
    uint64_t token = 0;
    bool attached = false;
};

inline constexpr int kIdleGroupMs = 5000;
// Between two tries of a wait that failed.
inline constexpr uint32_t kFailedWaitPause = 10;  // milliseconds

// Makes the event if there is none (or the old one is pinned) and hands the
// socket to a group. 0, or the Windows Sockets code of what could not be had
// (WSA_NOT_ENOUGH_MEMORY for a thread or memory). Never throws.
int IoAttach(IoSocket* io);
// Ends the serving; nothing of io is touched by a group once it returns.
// Never called from a group thread. Does nothing when not attached.
void IoDetach(IoSocket* io);
bool IoAttached(const IoSocket* io);
// Detaches, and the event goes (closed now, or by the group once its wait
// ended). The destructor's last step.
void IoRelease(IoSocket* io);
