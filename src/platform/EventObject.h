// Internal: a manual-reset event object. It holds no descriptor: its state is one
// atomic word, so setting and resetting it with nobody waiting costs a few atomic
// operations. A thread that waits on objects whose sockets are watched sleeps on
// a poller of its own (one epoll per waiting thread, kept while the objects it
// served hold it), on which the sockets are registered once and then only
// re-armed; a thread that waits on objects without sockets sleeps on a futex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/WinSock2.h"

namespace win32::detail {

class Poller;
struct ThreadWaiter;

class EventObject {
public:
    EventObject() = default;
    ~EventObject();
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Signalled now, or when `seen` (a State) was taken, or set at all since: a waiter
    // for any event is released by a set even when another thread resets the object at once.
    bool SetSince(std::uint64_t seen) const;
    std::uint64_t State() const;
    // Signals the object only when a thread waits on it, to make that thread look again.
    void WakeWaiters();
    // Threads inside a wait on it now (others may be listed from their last wait).
    int Waiters() const;
    // Closed: unless a thread waits on it now, the pollers let its sockets go.
    void ReleasePollers();

    // Watching a socket's readiness; `id` comes back with each report. Called
    // with the socket's record locked.
    void Watch(int fd, SOCKET id, std::uint32_t events, bool alreadyWatched);
    void Unwatch(int fd);

    // Used by a wait: a waiter is listed while it waits (and after, until it waits on
    // other objects), so that a set wakes it. Listing it also binds it (below).
    // Answers 0 or an errno.
    int AddWaiter(ThreadWaiter& waiter, bool& needsPoller);
    void RemoveWaiter(ThreadWaiter& waiter);
    // Registers the watched sockets on the waiter's poller if they are not there
    // yet; `needsPoller` becomes true when there are any. Answers 0 or an errno.
    int Bind(ThreadWaiter& waiter, bool& needsPoller);

private:
    struct Watched {
        int fd;
        SOCKET id;
        std::uint32_t events;
    };

    void WakeAll();
    int BindLocked(ThreadWaiter& waiter, bool& needsPoller);
    void DropIdlePollers();

    std::atomic<std::uint64_t> state_{0};  // bit 0: signalled; above it, the count of sets
    std::atomic<int> waiters_{0};          // threads listed on this object

    // Lock order: a socket's record, then this.
    mutable std::mutex mutex_;  // guards everything below
    std::vector<ThreadWaiter*> waiting_;
    std::vector<Watched> watched_;
    // The pollers that hold every watched socket: those of the threads that wait
    // on this object now, or of the last one that did.
    std::vector<std::shared_ptr<Poller>> pollers_;
};

using EventPtr = std::shared_ptr<EventObject>;

EventPtr FindEvent(WSAEVENT handle);

// Called by a waiter for each readiness report of a watched socket. blocking:
// the report ended a wait that could sleep; a look without a time-out
// (`false`) cannot spin on a condition that stays, so what it finds unrecordable
// does not change what is watched.
void OnReadiness(SOCKET id, std::uint32_t revents, bool blocking);

}  // namespace win32::detail
