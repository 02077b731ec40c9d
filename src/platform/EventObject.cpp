#include "platform/EventObject.h"
#include "platform/LinuxNet.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "platform/PlatformTesting.h"
#include "platform/SocketErrors.h"
#include "platform/SocketsStart.h"

namespace win32::detail {

// A waiting thread's epoll, with an eventfd on it that a set writes to wake the
// thread. Made by the first wait of the thread that needs it; shared with the
// event objects whose sockets it holds, so it outlives its thread while they do.
class Poller {
public:
    Poller() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!Valid()) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
    ~Poller() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool Valid() const { return epoll >= 0 && wake >= 0; }

    void Control(int op, int fd, SOCKET id, std::uint32_t events) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        ::epoll_ctl(epoll, op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev);
    }

    static constexpr SOCKET kWakeId = 0;  // no socket handle is 0

    const int epoll;
    const int wake;
};

// The waiting side of one thread. `sleep` says where the thread sleeps, so that a
// waker knows whether to write the eventfd, wake the futex, or do nothing.
struct ThreadWaiter {
    enum : std::uint32_t { kAwake, kOnFutex, kOnPoller };

    // Called with the lock of an event object the thread waits on held, so the
    // thread is still inside its wait and its poller alive.
    void Wake() {
        woken.store(true);
        const std::uint32_t was = sleep.exchange(kAwake);
        if (was == kOnFutex) {
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sleep), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        } else if (was == kOnPoller) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(current.load()->wake, &one, sizeof one);
        }
    }

    // Answers 0 or an errno.
    int EnsurePoller() {
        if (poller) return 0;
        try {
            auto made = std::make_shared<Poller>();
            if (!made->Valid()) return errno != 0 ? errno : EMFILE;
            poller = std::move(made);
        } catch (const std::bad_alloc&) { return ENOMEM; }
        kept = poller;
        current.store(poller.get());
        return 0;
    }

    // Around one wait: the poller is the thread's while it waits or while an event
    // object holds sockets on it; once neither holds, its descriptors go.
    void Enter() {
        poller = kept.lock();
        current.store(poller.get());
    }
    void Leave() {
        current.store(nullptr);
        poller.reset();
    }

    std::atomic<std::uint32_t> sleep{kAwake};
    std::atomic<bool> woken{false};         // a wake came since the thread last looked
    std::atomic<Poller*> current{nullptr};  // poller, for other threads to compare while it waits
    std::shared_ptr<Poller> poller;         // set while it waits
    std::weak_ptr<Poller> kept;
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word");

namespace {

constexpr int kReportsPerWait = 64;

thread_local ThreadWaiter tWaiter;

// Lookups take the table's lock for reading, so sets and resets on many threads
// do not queue behind one another; creating and closing take it for writing.
struct EventTable {
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, EventPtr> events;
    std::uintptr_t next = 0x10004;
};

EventTable& Events() {
    static EventTable* table = new EventTable;  // outlives threads still running at exit
    return *table;
}

// Calls `act` on the object of `handle` while the table cannot drop it; false
// for an unknown handle.
template <class Act>
bool WithEvent(WSAEVENT handle, Act act) {
    EventTable& table = Events();
    std::shared_lock lock(table.mutex);
    auto it = table.events.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.events.end()) return false;
    act(*it->second);
    return true;
}

std::atomic<std::uint64_t> gKernelReturns{0};

using Clock = std::chrono::steady_clock;

}  // namespace

EventObject::~EventObject() {
    for (const std::shared_ptr<Poller>& poller : pollers_)
        for (const Watched& w : watched_) poller->Control(EPOLL_CTL_DEL, w.fd, w.id, 0);
}

// Nobody waiting: one compare-and-swap and one load. The count of sets lets a
// waiter for any event see a set that a reset undid before it looked.
void EventObject::Set() {
    std::uint64_t old = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(old, (old | 1) + 2)) {}
    if (waiters_.load() > 0) WakeAll();
}

void EventObject::Reset() { state_.fetch_and(~std::uint64_t{1}); }

bool EventObject::IsSet() const { return (state_.load() & 1) != 0; }

bool EventObject::SetSince(std::uint64_t seen) const {
    const std::uint64_t state = state_.load();
    return (state & 1) != 0 || (state >> 1) != seen;
}

std::uint64_t EventObject::Sets() const { return state_.load() >> 1; }

void EventObject::WakeWaiters() {
    if (waiters_.load() > 0) Set();
}

int EventObject::Waiters() const { return waiters_.load(); }

void EventObject::WakeAll() {
    std::lock_guard lock(mutex_);
    for (ThreadWaiter* waiter : waiting_) waiter->Wake();
}

void EventObject::AddWaiter(ThreadWaiter& waiter) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(&waiter);
    waiters_.fetch_add(1);
}

void EventObject::RemoveWaiter(ThreadWaiter& waiter) {
    std::lock_guard lock(mutex_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &waiter));
    waiters_.fetch_sub(1);
}

void EventObject::Watch(int fd, SOCKET id, std::uint32_t events, bool alreadyWatched) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; });
    if (alreadyWatched && it != watched_.end()) {
        it->events = events;
        for (const std::shared_ptr<Poller>& poller : pollers_) poller->Control(EPOLL_CTL_MOD, fd, id, events);
        return;
    }
    watched_.push_back(Watched{fd, id, events});
    for (const std::shared_ptr<Poller>& poller : pollers_) poller->Control(EPOLL_CTL_ADD, fd, id, events);
    // A thread that found no socket to watch sleeps on its futex: it wakes to
    // take this one onto its poller.
    for (ThreadWaiter* waiter : waiting_) {
        Poller* current = waiter->current.load();
        if (std::none_of(pollers_.begin(), pollers_.end(), [current](const auto& p) { return p.get() == current; }))
            waiter->Wake();
    }
}

// With no socket left, the pollers are let go: a thread that has ended releases
// its descriptors once no object holds its poller.
void EventObject::Unwatch(int fd) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; });
    if (it == watched_.end()) return;
    for (const std::shared_ptr<Poller>& poller : pollers_) poller->Control(EPOLL_CTL_DEL, fd, it->id, 0);
    watched_.erase(it);
    if (watched_.empty()) pollers_.clear();
}

// Pollers of threads that do not wait on this object now give their sockets up,
// so a socket stays on one poller when its object changes hands between threads.
void EventObject::DropIdlePollers() {
    auto idle = [this](const std::shared_ptr<Poller>& poller) {
        const bool waits = std::any_of(waiting_.begin(), waiting_.end(),
                                       [&](ThreadWaiter* w) { return w->current.load() == poller.get(); });
        if (waits) return false;
        for (const Watched& w : watched_) poller->Control(EPOLL_CTL_DEL, w.fd, w.id, 0);
        return true;
    };
    pollers_.erase(std::remove_if(pollers_.begin(), pollers_.end(), idle), pollers_.end());
}

int EventObject::Bind(ThreadWaiter& waiter, bool& needsPoller) {
    std::lock_guard lock(mutex_);
    if (watched_.empty()) return 0;
    needsPoller = true;
    if (int error = waiter.EnsurePoller(); error != 0) return error;
    const std::shared_ptr<Poller>& mine = waiter.poller;
    if (std::find(pollers_.begin(), pollers_.end(), mine) != pollers_.end()) return 0;
    DropIdlePollers();
    for (const Watched& w : watched_) mine->Control(EPOLL_CTL_ADD, w.fd, w.id, w.events);
    pollers_.push_back(mine);
    return 0;
}

EventPtr FindEvent(WSAEVENT handle) {
    EventTable& table = Events();
    std::shared_lock lock(table.mutex);
    auto it = table.events.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.events.end() ? nullptr : it->second;
}

namespace {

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

// Hands the reports of one kernel wait to the sockets they belong to.
void Dispatch(const Poller& poller, const epoll_event* reports, int count) {
    for (int i = 0; i < count; ++i) {
        if (reports[i].data.u64 == Poller::kWakeId) {
            std::uint64_t drained = 0;
            [[maybe_unused]] ssize_t n = ::read(poller.wake, &drained, sizeof drained);
        } else {
            OnReadiness(reports[i].data.u64, reports[i].events);
        }
    }
}

// One sleep of the waiting thread, on its poller or its futex, unless a wake
// came since it last looked. Answers 0, or the error of the wait.
int SleepOnce(ThreadWaiter& me, bool onPoller, int timeoutMs) {
    if (!onPoller && timeoutMs == 0) return 0;
    me.sleep.store(onPoller ? ThreadWaiter::kOnPoller : ThreadWaiter::kOnFutex);
    if (me.woken.exchange(false)) {
        me.sleep.store(ThreadWaiter::kAwake);
        return 0;
    }
    if (onPoller) {
        epoll_event reports[kReportsPerWait];
        const int n = ::epoll_wait(me.poller->epoll, reports, kReportsPerWait, timeoutMs);
        const int error = errno;
        me.sleep.store(ThreadWaiter::kAwake);
        gKernelReturns.fetch_add(1);
        if (n < 0) return error == EINTR ? 0 : error;
        Dispatch(*me.poller, reports, n);
        return 0;
    }
    ::timespec span{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&me.sleep), FUTEX_WAIT_PRIVATE, ThreadWaiter::kOnFutex,
              timeoutMs < 0 ? nullptr : &span, nullptr, 0);
    me.sleep.store(ThreadWaiter::kAwake);
    gKernelReturns.fetch_add(1);
    return 0;
}

// The answer of the wait when it can end now, or WSA_WAIT_TIMEOUT to go on.
// Waiting for any, a set since the wait began counts even if undone since; the
// lowest index signalled wins.
DWORD Outcome(const std::vector<EventPtr>& events, const SetCounts& seen, bool waitAll) {
    bool all = true;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!waitAll && events[i]->SetSince(seen[i])) return WSA_WAIT_EVENT_0 + static_cast<DWORD>(i);
        all = all && events[i]->IsSet();
    }
    return waitAll && all ? WSA_WAIT_EVENT_0 : WSA_WAIT_TIMEOUT;
}

// `seen` holds the counts of sets as the wait began. Any set of any of the
// events wakes the thread, which then looks again.
DWORD WaitForEvents(ThreadWaiter& me, const std::vector<EventPtr>& events, SetCounts seen, bool waitAll,
                    DWORD timeout) {
    const bool infinite = timeout == WSA_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // Waiting for all, only what holds at once counts.
        if (waitAll)
            for (std::size_t i = 0; i < events.size(); ++i) seen[i] = events[i]->Sets();
        if (DWORD outcome = Outcome(events, seen, waitAll); outcome != WSA_WAIT_TIMEOUT) return outcome;
        bool onPoller = false;
        for (const EventPtr& event : events)
            if (int error = event->Bind(me, onPoller); error != 0) return Fail(WsaFromErrno(error), WSA_WAIT_FAILED);
        int remaining = RemainingMs(infinite, deadline);
        if (int error = SleepOnce(me, onPoller, remaining); error != 0)
            return Fail(WsaFromErrno(error), WSA_WAIT_FAILED);
        if (remaining == 0 || (!infinite && Clock::now() >= deadline)) return Outcome(events, seen, waitAll);
    }
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::EventPtr;

// Windows refuses an event object once the process's handles have run out; the
// stand-in refuses one once its descriptors have, though the object holds none.
WSAEVENT WSACreateEvent() {
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) return detail::Fail(WSA_NOT_ENOUGH_MEMORY, WSA_INVALID_EVENT);
    ::close(probe);
    try {
        auto event = std::make_shared<detail::EventObject>();
        detail::EventTable& table = detail::Events();
        std::unique_lock lock(table.mutex);
        std::uintptr_t id = table.next;
        table.next += 4;
        table.events.emplace(id, std::move(event));
        return reinterpret_cast<WSAEVENT>(id);
    } catch (const std::bad_alloc&) { return detail::Fail(WSA_NOT_ENOUGH_MEMORY, WSA_INVALID_EVENT); }
}

// A thread still waiting on a closed object keeps it alive and is woken.
BOOL WSACloseEvent(WSAEVENT hEvent) {
    EventPtr event;
    {
        detail::EventTable& table = detail::Events();
        std::unique_lock lock(table.mutex);
        auto it = table.events.find(reinterpret_cast<std::uintptr_t>(hEvent));
        if (it == table.events.end()) return detail::Fail(WSA_INVALID_HANDLE, FALSE);
        event = std::move(it->second);
        table.events.erase(it);
    }
    event->WakeWaiters();
    return TRUE;
}

BOOL WSASetEvent(WSAEVENT hEvent) {
    if (!detail::WithEvent(hEvent, [](detail::EventObject& event) { event.Set(); }))
        return detail::Fail(WSA_INVALID_HANDLE, FALSE);
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT hEvent) {
    if (!detail::WithEvent(hEvent, [](detail::EventObject& event) { event.Reset(); }))
        return detail::Fail(WSA_INVALID_HANDLE, FALSE);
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
    detail::ThreadWaiter& me = detail::tWaiter;
    me.Enter();
    detail::SetCounts seen;
    seen.reserve(cEvents);
    for (const EventPtr& event : events) {
        event->AddWaiter(me);
        seen.push_back(event->Sets());
    }
    DWORD outcome = detail::WaitForEvents(me, events, std::move(seen), fWaitAll != FALSE, dwTimeout);
    for (const EventPtr& event : events) event->RemoveWaiter(me);
    me.Leave();
    return outcome;
}

}  // namespace win32

namespace platform_testing {

std::size_t LiveEvents() {
    win32::detail::EventTable& table = win32::detail::Events();
    std::shared_lock lock(table.mutex);
    return table.events.size();
}

int WaitingThreads(void* event) {
    win32::detail::EventPtr found = win32::detail::FindEvent(event);
    return found ? found->Waiters() : 0;
}

std::uint64_t KernelWaits() { return win32::detail::gKernelReturns.load(); }

}  // namespace platform_testing
