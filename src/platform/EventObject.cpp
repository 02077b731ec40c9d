#include "platform/EventObject.h"
#include "platform/LinuxNet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "platform/PlatformTesting.h"
#include "platform/SocketErrors.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

constexpr SOCKET kSignalId = 0;  // no socket handle is 0
constexpr int kReportsPerWait = 32;

struct EventTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, EventPtr> events;
    std::uintptr_t next = 0x10004;
};

EventTable& Events() {
    static EventTable* table = new EventTable;  // outlives threads still running at exit
    return *table;
}

std::atomic<std::uint64_t> gKernelReturns{0};

using Clock = std::chrono::steady_clock;

}  // namespace

EventObject::EventObject()
    : poller_(::epoll_create1(EPOLL_CLOEXEC)), signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!Valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalId;
    ::epoll_ctl(poller_, EPOLL_CTL_ADD, signal_, &ev);
}

EventObject::~EventObject() {
    if (poller_ >= 0) ::close(poller_);
    if (signal_ >= 0) ::close(signal_);
}

// The eventfd is written after the lock is let go: the sleeper it wakes takes
// the lock at once, and finding it held would cost a second wake-up.
void EventObject::Set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
        ++sets_;
        if (sleepers_ == 0 || armed_) return;
        armed_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_, &one, sizeof one);
}

// A thread still asleep may not have seen the set yet: the eventfd stays readable
// for it, and the last sleeper to leave drains it.
void EventObject::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
    if (sleepers_ == 0) Drain();
}

// Nothing to read yet means a Set's write is still on its way: the eventfd
// stays armed, and whoever next finds it readable drains it.
void EventObject::Drain() {
    if (!armed_) return;
    std::uint64_t count = 0;
    if (::read(signal_, &count, sizeof count) < 0 && errno == EAGAIN) return;
    armed_ = false;
}

bool EventObject::BeginSleep(std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    if (signalled_ || sets_ != seen) return false;
    ++sleepers_;
    return true;
}

void EventObject::EndSleep() {
    std::lock_guard lock(mutex_);
    --sleepers_;
    if (sleepers_ == 0 && !signalled_) Drain();
}

bool EventObject::IsSet() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool EventObject::SetSince(std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    return signalled_ || sets_ != seen;
}

std::uint64_t EventObject::Sets() {
    std::lock_guard lock(mutex_);
    return sets_;
}

void EventObject::WakeWaiters() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        waiting = waiters_ > 0;
    }
    if (waiting) Set();
}

std::uint64_t EventObject::EnterWait() {
    std::lock_guard lock(mutex_);
    ++waiters_;
    return sets_;
}

void EventObject::LeaveWait() {
    std::lock_guard lock(mutex_);
    --waiters_;
}

int EventObject::Waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
}

void EventObject::Watch(int fd, SOCKET id, std::uint32_t events, bool alreadyWatched) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    ::epoll_ctl(poller_, alreadyWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
}

void EventObject::Unwatch(int fd) { ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr); }

EventPtr FindEvent(WSAEVENT handle) {
    EventTable& table = Events();
    std::lock_guard lock(table.mutex);
    auto it = table.events.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.events.end() ? nullptr : it->second;
}

namespace {

// Hands the reports of one kernel wait to the sockets they belong to.
void Dispatch(EventObject& event, const epoll_event* reports, int count) {
    for (int i = 0; i < count; ++i)
        if (reports[i].data.u64 != kSignalId) OnReadiness(event, reports[i].data.u64, reports[i].events);
}

// Milliseconds left until `deadline`, rounded up; -1 waits for ever.
int RemainingMs(bool infinite, Clock::time_point deadline) {
    if (infinite) return -1;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Counts of sets per event, as a wait last looked at them.
using SetCounts = std::vector<std::uint64_t>;

// Waits in the kernel on the pollers of the events that are not yet signalled,
// then dispatches whatever they report. Answers 0, or the error of the wait.
int WaitOnce(const std::vector<EventPtr>& events, const SetCounts& seen, bool waitAll, int timeoutMs) {
    epoll_event reports[kReportsPerWait];
    if (events.size() == 1) {
        EventObject& event = *events[0];
        if (!event.BeginSleep(seen[0])) return 0;
        int n = ::epoll_wait(event.Poller(), reports, kReportsPerWait, timeoutMs);
        const int error = errno;
        event.EndSleep();
        gKernelReturns.fetch_add(1);
        if (n < 0) return error == EINTR ? 0 : error;
        Dispatch(event, reports, n);
        return 0;
    }
    std::vector<pollfd> fds;
    std::vector<EventObject*> polled;
    bool signalled = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events[i]->BeginSleep(seen[i])) {
            signalled = true;
            continue;
        }
        fds.push_back(pollfd{events[i]->Poller(), POLLIN, 0});
        polled.push_back(events[i].get());
    }
    if (fds.empty()) return 0;
    // Waiting for any: one that became signalled meanwhile ends the wait.
    int n = ::poll(fds.data(), fds.size(), signalled && !waitAll ? 0 : timeoutMs);
    const int error = errno;
    for (EventObject* event : polled) event->EndSleep();
    gKernelReturns.fetch_add(1);
    if (n < 0) return error == EINTR ? 0 : error;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int count = ::epoll_wait(polled[i]->Poller(), reports, kReportsPerWait, 0);
        if (count > 0) Dispatch(*polled[i], reports, count);
    }
    return 0;
}

// The answer of the wait when it can end now, or WSA_WAIT_TIMEOUT to go on.
// Waiting for any, a set since the wait began counts even if undone since.
DWORD Outcome(const std::vector<EventPtr>& events, const SetCounts& seen, bool waitAll) {
    bool all = true;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!waitAll && events[i]->SetSince(seen[i])) return WSA_WAIT_EVENT_0 + static_cast<DWORD>(i);
        all = all && events[i]->IsSet();
    }
    return waitAll && all ? WSA_WAIT_EVENT_0 : WSA_WAIT_TIMEOUT;
}

// `seen` holds the counts of sets as the wait began.
DWORD WaitForEvents(const std::vector<EventPtr>& events, SetCounts seen, bool waitAll, DWORD timeout) {
    const bool infinite = timeout == WSA_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // Waiting for all, only what holds at once counts.
        if (waitAll)
            for (std::size_t i = 0; i < events.size(); ++i) seen[i] = events[i]->Sets();
        if (DWORD outcome = Outcome(events, seen, waitAll); outcome != WSA_WAIT_TIMEOUT) return outcome;
        int remaining = RemainingMs(infinite, deadline);
        if (int error = WaitOnce(events, seen, waitAll, remaining); error != 0)
            return Fail(WsaFromErrno(error), WSA_WAIT_FAILED);
        if (remaining == 0 || (!infinite && Clock::now() >= deadline)) return Outcome(events, seen, waitAll);
    }
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::EventPtr;

WSAEVENT WSACreateEvent() {
    auto event = std::make_shared<detail::EventObject>();
    if (!event->Valid()) return detail::Fail(WSA_NOT_ENOUGH_MEMORY, WSA_INVALID_EVENT);
    detail::EventTable& table = detail::Events();
    std::lock_guard lock(table.mutex);
    std::uintptr_t id = table.next;
    table.next += 4;
    table.events.emplace(id, std::move(event));
    return reinterpret_cast<WSAEVENT>(id);
}

// A thread still waiting on a closed object keeps it alive and is woken.
BOOL WSACloseEvent(WSAEVENT hEvent) {
    EventPtr event;
    {
        detail::EventTable& table = detail::Events();
        std::lock_guard lock(table.mutex);
        auto it = table.events.find(reinterpret_cast<std::uintptr_t>(hEvent));
        if (it == table.events.end()) return detail::Fail(WSA_INVALID_HANDLE, FALSE);
        event = std::move(it->second);
        table.events.erase(it);
    }
    event->WakeWaiters();
    return TRUE;
}

BOOL WSASetEvent(WSAEVENT hEvent) {
    EventPtr event = detail::FindEvent(hEvent);
    if (!event) return detail::Fail(WSA_INVALID_HANDLE, FALSE);
    event->Set();
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT hEvent) {
    EventPtr event = detail::FindEvent(hEvent);
    if (!event) return detail::Fail(WSA_INVALID_HANDLE, FALSE);
    event->Reset();
    return TRUE;
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                               BOOL /*fAlertable*/) {
    if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || lphEvents == nullptr)
        return detail::Fail(WSA_INVALID_PARAMETER, WSA_WAIT_FAILED);
    std::vector<EventPtr> events;
    events.reserve(cEvents);
    for (DWORD i = 0; i < cEvents; ++i) {
        EventPtr event = detail::FindEvent(lphEvents[i]);
        if (!event) return detail::Fail(WSA_INVALID_HANDLE, WSA_WAIT_FAILED);
        events.push_back(std::move(event));
    }
    detail::SetCounts seen;
    seen.reserve(cEvents);
    for (const EventPtr& event : events) seen.push_back(event->EnterWait());
    DWORD outcome = detail::WaitForEvents(events, std::move(seen), fWaitAll != FALSE, dwTimeout);
    for (const EventPtr& event : events) event->LeaveWait();
    return outcome;
}

}  // namespace win32

namespace platform_testing {

std::size_t LiveEvents() {
    win32::detail::EventTable& table = win32::detail::Events();
    std::lock_guard lock(table.mutex);
    return table.events.size();
}

int WaitingThreads(void* event) {
    win32::detail::EventPtr found = win32::detail::FindEvent(event);
    return found ? found->Waiters() : 0;
}

std::uint64_t KernelWaits() { return win32::detail::gKernelReturns.load(); }

}  // namespace platform_testing
