// Internal: a manual-reset event object. It owns a poller (epoll) on which the
// sockets selected on it are watched, and an eventfd on that poller that is made
// readable when the object is signalled while a thread sleeps in the kernel, so
// one kernel wait covers both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/WinSock2.h"

namespace win32::detail {

class EventObject {
public:
    EventObject();
    ~EventObject();
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    bool Valid() const { return poller_ >= 0 && signal_ >= 0; }
    int Poller() const { return poller_; }

    void Set();
    void Reset();
    bool IsSet();
    // Signalled now, or set at all since `seen` (a count of Sets): a waiter for any
    // event is released by a set even when another thread resets the object at once.
    bool SetSince(std::uint64_t seen);
    std::uint64_t Sets();
    // Signals the object only when a thread waits on it, to make that thread look again.
    void WakeWaiters();
    std::uint64_t EnterWait();  // answers Sets()
    void LeaveWait();
    int Waiters();
    // Around a kernel wait on the poller; false (no sleep) when SetSince(seen).
    bool BeginSleep(std::uint64_t seen);
    void EndSleep();

    // Watching a socket's readiness; `id` comes back with each report.
    void Watch(int fd, SOCKET id, std::uint32_t events, bool alreadyWatched);
    void Unwatch(int fd);

private:
    void Drain();

    int poller_;
    int signal_;
    std::mutex mutex_;
    bool signalled_ = false;
    bool armed_ = false;  // the eventfd is readable
    std::uint64_t sets_ = 0;
    int waiters_ = 0;   // threads inside WSAWaitForMultipleEvents
    int sleepers_ = 0;  // of those, threads in the kernel on the poller
};

using EventPtr = std::shared_ptr<EventObject>;

EventPtr FindEvent(WSAEVENT handle);

// Called by a waiter for each readiness report of a socket watched on `event`.
void OnReadiness(EventObject& event, SOCKET id, std::uint32_t revents);

}  // namespace win32::detail
