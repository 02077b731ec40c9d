// Internal: an I/O completion port. Packets wait in one queue; the threads in
// GetQueuedCompletionStatusEx take them. A thread that finds none while no
// other polls waits on the port's epoll, where an associated socket is
// registered once (edge-triggered), when an operation of its first has to
// wait, and turns their readiness into completions itself
// (ServiceOverlapped); the others sleep on a condition variable. A packet
// queued while only the polling thread waits wakes it through an eventfd.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/WinSock2.h"

namespace win32::detail {

struct Packet {
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    ULONG_PTR status;  // 0, or a Windows error number
    DWORD bytes;
};

class CompletionPort {
public:
    CompletionPort();
    ~CompletionPort();
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    bool Usable() const { return epoll_ >= 0 && wake_ >= 0; }
    void Enqueue(const Packet& packet);
    // Watches a socket's descriptor (`watched`: it is already, and changes
    // what), for reads and, with `writes`, writability; 0 or an errno.
    int Watch(int fd, SOCKET id, bool writes, bool watched);
    void Unwatch(int fd);
    // Fills up to `count` entries; answers how many, or 0 with the thread's
    // error set (WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0).
    ULONG Dequeue(OVERLAPPED_ENTRY* entries, ULONG count, DWORD ms);
    // The handle was closed: waiting threads return, packets are dropped.
    void Close();
    int Waiters();

private:
    ULONG WaitLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED_ENTRY* entries, ULONG count, bool forever,
                     std::chrono::steady_clock::time_point deadline, bool looked);
    ULONG TakeLocked(OVERLAPPED_ENTRY* entries, ULONG count);
    void WakeLocked();
    int AwakeLocked() const;
    void Poll(int timeoutMs);

    int epoll_ = -1;
    int wake_ = -1;  // eventfd, on the epoll under id 0 (no socket handle is 0)

    std::mutex mutex_;  // guards everything below; taken after a socket's record
    std::condition_variable idle_;
    std::deque<Packet> queue_;
    int waiters_ = 0;                        // threads inside Dequeue
    int sleepers_ = 0;                       // threads on `idle_`
    int wakesPending_ = 0;                   // of those, notified and not yet running
    bool polling_ = false;                   // a thread waits on the epoll
    std::atomic<bool> pollReturned_{false};  // that thread is back from it, not yet under the mutex
    bool woken_ = false;                     // the eventfd was written and not yet read
    bool closed_ = false;
};

using PortPtr = std::shared_ptr<CompletionPort>;

PortPtr FindPort(HANDLE handle);

}  // namespace win32::detail
