// I/O completion ports: the port object, its handles and its kernel calls.
#include "platform/CompletionPort.h"
#include "platform/LinuxNet.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "platform/Overlapped.h"
#include "platform/PlatformTesting.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerPoll = 64;

std::atomic<std::size_t> gLivePorts{0};

// The port whose readiness this thread is turning into completions: it takes
// them itself once done, so queuing them wakes nobody.
thread_local const CompletionPort* tServing = nullptr;

// Port handles are tagged far above socket and event handles, so that no
// value names two kinds of object; they are never given out again.
constexpr std::uintptr_t kPortTag = std::uintptr_t{0x5EC} << 40;
constexpr std::uintptr_t kPortStep = 4;

struct PortTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, PortPtr> ports;
    std::uintptr_t next = kPortTag + kPortStep;
};

PortTable& Ports() {
    static PortTable* table = new PortTable;  // outlives threads still running at exit
    return *table;
}

HANDLE AddPort(const PortPtr& port) {
    PortTable& table = Ports();
    std::lock_guard lock(table.mutex);
    const std::uintptr_t handle = table.next;
    table.next += kPortStep;
    table.ports.emplace(handle, port);
    return reinterpret_cast<HANDLE>(handle);
}

PortPtr TakePort(HANDLE handle) {
    PortTable& table = Ports();
    std::lock_guard lock(table.mutex);
    auto it = table.ports.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.ports.end()) return nullptr;
    PortPtr port = std::move(it->second);
    table.ports.erase(it);
    return port;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

CompletionPort::CompletionPort()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    gLivePorts.fetch_add(1);
    if (!Usable()) return;
    ::epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        ::close(wake_);
        wake_ = -1;
    }
}

CompletionPort::~CompletionPort() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    gLivePorts.fetch_sub(1);
}

// Edge-triggered: the kernel reports each change once and the socket is never
// re-armed. An operation tries itself when it is posted and again on each
// report, both under the record's mutex, so readiness that arrives between
// the two is not lost: adding or changing the watch makes the kernel look at
// the socket again and report what holds by then.
int CompletionPort::Watch(int fd, SOCKET id, bool writes, bool watched) {
    ::epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void CompletionPort::Unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

// A waiter that is awake (back from the epoll, woken and not yet running, or
// about to look) takes the queue before it sleeps: waking another would only
// make the two contend for it.
int CompletionPort::AwakeLocked() const {
    const bool pollerAsleep = polling_ && !pollReturned_.load();
    return waiters_ - sleepers_ - (pollerAsleep ? 1 : 0) + wakesPending_;
}

void CompletionPort::WakeLocked() {
    if (AwakeLocked() > 0) return;
    if (sleepers_ > 0) {
        ++wakesPending_;
        idle_.notify_one();
    } else if (polling_ && !woken_) {
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) == sizeof one) woken_ = true;
    }
}

void CompletionPort::Enqueue(const Packet& packet) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(packet);
    if (tServing != this) WakeLocked();
}

ULONG CompletionPort::TakeLocked(OVERLAPPED_ENTRY* entries, ULONG count) {
    ULONG taken = 0;
    while (taken < count && !queue_.empty()) {
        const Packet& p = queue_.front();
        entries[taken++] = OVERLAPPED_ENTRY{p.key, p.overlapped, p.status, p.bytes};
        queue_.pop_front();
    }
    // More left: another waiter may take them while this one serves its own.
    if (!queue_.empty()) WakeLocked();
    return taken;
}

// Called without the port's mutex: serving a socket takes its record's, then
// this port's to queue completions. The thread stops counting as the poller
// once the wait returns, so what it completes itself costs no wake-up.
void CompletionPort::Poll(int timeoutMs) {
    ::epoll_event events[kEventsPerPoll];
    const int n = ::epoll_wait(epoll_, events, kEventsPerPoll, timeoutMs);
    // Awake again, and bound to look at the queue before it sleeps: a packet
    // queued from now on needs no wake-up.
    pollReturned_.store(true);
    {
        std::lock_guard lock(mutex_);
        polling_ = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 != kWakeId) continue;
            std::uint64_t count = 0;
            if (::read(wake_, &count, sizeof count) >= 0 || errno == EAGAIN) woken_ = false;
        }
    }
    tServing = this;
    for (int i = 0; i < n; ++i)
        if (events[i].data.u64 != kWakeId) ServiceOverlapped(static_cast<SOCKET>(events[i].data.u64), events[i].events);
    tServing = nullptr;
}

ULONG CompletionPort::Dequeue(OVERLAPPED_ENTRY* entries, ULONG count, DWORD ms) {
    const bool forever = ms == WSA_INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    std::unique_lock lock(mutex_);
    ++waiters_;
    const ULONG taken = WaitLocked(lock, entries, count, forever, deadline, false);
    --waiters_;
    return taken;
}

ULONG CompletionPort::WaitLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED_ENTRY* entries, ULONG count,
                                 bool forever, std::chrono::steady_clock::time_point deadline, bool looked) {
    // `looked`: the epoll was asked once; a zero time-out still asks it once.
    for (;;) {
        if (closed_) return Fail(ERROR_ABANDONED_WAIT_0, ULONG{0});
        if (!queue_.empty()) return TakeLocked(entries, count);
        const bool expired = !forever && std::chrono::steady_clock::now() >= deadline;
        if (expired && looked) return Fail(WAIT_TIMEOUT, ULONG{0});
        if (!polling_) {
            polling_ = true;
            pollReturned_.store(false);
            lock.unlock();
            Poll(forever ? -1 : RemainingMs(deadline));
            lock.lock();
            looked = true;
            // Someone must poll while this thread serves what it takes, when
            // that is more than one: a single packet is served at once and
            // the thread comes back to poll, which spares the round trip of
            // a lone connection a wake-up per exchange.
            if (sleepers_ > 0 && queue_.size() > 1 && AwakeLocked() <= 1) {
                ++wakesPending_;
                idle_.notify_one();
            }
            continue;
        }
        if (expired) return Fail(WAIT_TIMEOUT, ULONG{0});
        ++sleepers_;
        if (forever) idle_.wait(lock);
        else idle_.wait_until(lock, deadline);
        --sleepers_;
        if (wakesPending_ > 0) --wakesPending_;
    }
}

void CompletionPort::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    idle_.notify_all();
    if (polling_ && !woken_) {
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) == sizeof one) woken_ = true;
    }
}

int CompletionPort::Waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
}

PortPtr FindPort(HANDLE handle) {
    PortTable& table = Ports();
    std::lock_guard lock(table.mutex);
    auto it = table.ports.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.ports.end() ? nullptr : it->second;
}

namespace {

// Ties a socket to `port` for the rest of its life.
HANDLE Associate(SOCKET s, const PortPtr& port, HANDLE portHandle, ULONG_PTR key) {
    SocketPtr r = UseSocket(s);
    if (!r) return nullptr;
    std::lock_guard lock(r->mutex);
    if (r->io) return Fail(WSA_INVALID_PARAMETER, HANDLE{nullptr});
    r->io = std::make_unique<PortLink>();
    r->io->port = port;
    r->io->key = key;
    return portHandle;
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::Fail;
using detail::PortPtr;

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD /*NumberOfConcurrentThreads: every waiter may run*/) {
    if (FileHandle == INVALID_HANDLE_VALUE && ExistingCompletionPort != nullptr)
        return Fail(WSA_INVALID_PARAMETER, HANDLE{nullptr});
    PortPtr port;
    HANDLE handle = ExistingCompletionPort;
    bool made = false;
    if (handle != nullptr) {
        port = detail::FindPort(handle);
        if (!port) return Fail(WSA_INVALID_HANDLE, HANDLE{nullptr});
    } else {
        port = std::make_shared<detail::CompletionPort>();
        if (!port->Usable()) return Fail(WSAEMFILE, HANDLE{nullptr});
        handle = detail::AddPort(port);
        made = true;
    }
    if (FileHandle == INVALID_HANDLE_VALUE) return handle;
    HANDLE answer = detail::Associate(reinterpret_cast<SOCKET>(FileHandle), port, handle, CompletionKey);
    if (answer == nullptr && made) {
        const int error = WSAGetLastError();
        CloseHandle(handle);
        WSASetLastError(error);
    }
    return answer;
}

BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, OVERLAPPED_ENTRY* lpCompletionPortEntries, ULONG ulCount,
                                 ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds, BOOL /*fAlertable*/) {
    PortPtr port = detail::FindPort(CompletionPort);
    if (!port) return Fail(WSA_INVALID_HANDLE, FALSE);
    if (lpCompletionPortEntries == nullptr || ulNumEntriesRemoved == nullptr || ulCount == 0)
        return Fail(WSA_INVALID_PARAMETER, FALSE);
    *ulNumEntriesRemoved = 0;
    const ULONG taken = port->Dequeue(lpCompletionPortEntries, ulCount, dwMilliseconds);
    if (taken == 0) return FALSE;
    *ulNumEntriesRemoved = taken;
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped) {
    PortPtr port = detail::FindPort(CompletionPort);
    if (!port) return Fail(WSA_INVALID_HANDLE, FALSE);
    port->Enqueue(detail::Packet{dwCompletionKey, lpOverlapped, 0, dwNumberOfBytesTransferred});
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    PortPtr port = detail::TakePort(hObject);
    if (!port) return Fail(WSA_INVALID_HANDLE, FALSE);
    port->Close();
    return TRUE;
}

}  // namespace win32

namespace platform_testing {

std::size_t LivePorts() { return win32::detail::gLivePorts.load(); }

int PortWaiters(void* port) {
    win32::detail::PortPtr found = win32::detail::FindPort(port);
    return found ? found->Waiters() : 0;
}

}  // namespace platform_testing
