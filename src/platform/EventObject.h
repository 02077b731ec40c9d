// Internal: a manual-reset event object. It owns a poller (epoll) on which the
// sockets selected on it are watched, and an eventfd that is readable exactly
// while the object is signalled, so one kernel wait covers both.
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
    // Signals the object only when a thread waits on it, to make that thread look again.
    void WakeWaiters();
    void EnterWait();
    void LeaveWait();
    int Waiters();

    // Watching a socket's readiness; `id` comes back with each report.
    void Watch(int fd, SOCKET id, std::uint32_t events, bool alreadyWatched);
    void Unwatch(int fd);

private:
    int poller_;
    int signal_;
    std::mutex mutex_;
    bool signalled_ = false;
    int waiters_ = 0;
};

using EventPtr = std::shared_ptr<EventObject>;

EventPtr FindEvent(WSAEVENT handle);

// Called by a waiter for each readiness report of a socket watched on `event`.
void OnReadiness(EventObject& event, SOCKET id, std::uint32_t revents);

}  // namespace win32::detail
