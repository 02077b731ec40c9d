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
#include <thread>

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
//
// A thread stays listed on the events of its last wait after it returns (listed),
// so that a thread waiting again and again on the same events, as one serving many
// sockets does, lists itself and binds their sockets only when the set changes. A
// set while it is not waiting only marks it woken, and its next wait looks again.
// Its poller lives while an event object holds it (or while it waits): listed,
// its events' sockets stay registered there.
struct ThreadWaiter {
    enum : std::uint32_t { kAwake, kOnFutex, kOnPoller };

    ~ThreadWaiter() { Unlist(); }

    // Called with the lock of an event object the thread is listed on held, so the
    // thread cannot unlist meanwhile. It may be leaving its wait: `waking` keeps
    // its poller alive until the write is done (Leave waits for it).
    void Wake() {
        waking.fetch_add(1);
        woken.store(true);
        const std::uint32_t was = sleep.exchange(kAwake);
        if (was == kOnFutex) {
            ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sleep), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        } else if (was == kOnPoller) {
            if (Poller* target = current.load()) {
                std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = ::write(target->wake, &one, sizeof one);
            }
        }
        waking.fetch_sub(1);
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
        own.store(poller.get());
        current.store(poller.get());
        return 0;
    }

    // Around one wait: the poller is the thread's while it waits or while an event
    // object it waited on holds it; once neither holds, its descriptors go.
    void Enter() {
        poller = kept.lock();
        current.store(poller.get());
        inWait.store(true);
    }
    void Leave() {
        inWait.store(false);
        current.store(nullptr);
        while (waking.load() != 0) std::this_thread::yield();  // a wake a few instructions long
        poller.reset();
    }

    // Listed on exactly these events, in this order.
    bool ListedOn(const EventPtr* events, std::size_t count) const {
        if (listed.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (listed[i] != events[i]) return false;
        return true;
    }
    // Listed on these events as a run of the listed ones: the rest of a set it
    // waits on.
    bool ListedRun(const EventPtr* events, std::size_t count) const {
        for (std::size_t k = 0; k + count <= listed.size(); ++k) {
            if (listed[k] != events[0]) continue;
            for (std::size_t i = 1; i < count; ++i)
                if (listed[k + i] != events[i]) return false;
            return true;
        }
        return false;
    }
    // Lists the thread on these events instead of those it was listed on. Answers 0
    // or an errno; listed on none after a failure.
    int Relist(const EventPtr* events, std::size_t count, bool& needsPoller);
    void Unlist();

    std::atomic<bool> inWait{false};    // inside a wait now
    std::atomic<int> waking{0};         // wakes under way
    std::atomic<Poller*> own{nullptr};  // its poller, to compare only (it may be gone)
    std::vector<EventPtr> listed;       // the events of its last wait
    bool listedOnPoller = false;        // they need the poller

    std::atomic<std::uint32_t> sleep{kAwake};
    std::atomic<bool> woken{false};         // a wake came since the thread last looked
    std::atomic<bool> rebind{false};        // an event it waits on has sockets it does not watch
    std::atomic<Poller*> current{nullptr};  // poller, for other threads to compare
    std::shared_ptr<Poller> poller;         // set while it waits or is listed
    std::weak_ptr<Poller> kept;
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word");

namespace {

constexpr int kReportsPerWait = 64;

thread_local ThreadWaiter tWaiter;

// Handles name slots of a table that only grows. A call on an event object
// marks the slot as in use, checks that the slot still holds the handle and acts
// on the object; closing empties the slot and waits for such calls to end. So a
// set or a reset takes no lock and touches no memory shared with other objects.
// A slot given out again carries a new generation in its handle: a closed handle
// never reaches a newer object.
struct alignas(64) EventSlot {
    std::atomic<std::uint32_t> users{0};    // calls using the object now
    std::atomic<std::uintptr_t> handle{0};  // the handle the slot holds; 0 when free
    EventPtr object;                        // written under the table's lock while no call uses it
    std::uintptr_t generation = 0;          // guarded by the table's lock
};

constexpr std::uintptr_t kHandleBase = 0x10000;
constexpr unsigned kIndexBits = 20;
constexpr std::uint32_t kSlotsPerChunk = 1024;
constexpr std::uint32_t kChunks = (1u << kIndexBits) / kSlotsPerChunk;

struct EventTable {
    std::mutex mutex;  // guards creation and closing
    std::atomic<EventSlot*> chunks[kChunks] = {};
    std::uint32_t used = 0;  // slots given out at least once
    std::vector<std::uint32_t> free;
    std::size_t live = 0;
};

EventTable& Events() {
    static EventTable* table = new EventTable;  // outlives threads still running at exit
    return *table;
}

std::uintptr_t HandleOf(std::uint32_t index, std::uintptr_t generation) {
    return kHandleBase + (((generation << kIndexBits) | index) << 2);
}

// The slot a handle names, or null for a value that names none.
EventSlot* SlotOf(WSAEVENT handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kHandleBase || ((value - kHandleBase) & 3) != 0) return nullptr;
    const auto index = static_cast<std::uint32_t>(((value - kHandleBase) >> 2) & ((1u << kIndexBits) - 1));
    EventSlot* chunk = Events().chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index % kSlotsPerChunk];
}

// Calls `act` on the object of `handle` while closing cannot drop it; false
// for a handle that names no open object.
template <class Act>
bool WithEvent(WSAEVENT handle, Act act) {
    EventSlot* slot = SlotOf(handle);
    if (slot == nullptr) return false;
    slot->users.fetch_add(1);
    const bool open = slot->handle.load() == reinterpret_cast<std::uintptr_t>(handle);
    if (open) act(slot->object);
    slot->users.fetch_sub(1);
    return open;
}

std::atomic<std::uint64_t> gKernelReturns{0};

using Clock = std::chrono::steady_clock;

}  // namespace

EventObject::~EventObject() {
    for (const std::shared_ptr<Poller>& poller : pollers_)
        for (const Watched& w : watched_) poller->Control(EPOLL_CTL_DEL, w.fd, w.id, 0);
}

// Nobody waiting: one compare-and-swap and one load, or a load alone when the
// object is signalled already (every thread then waiting was woken by the set
// that signalled it, and every later one sees it signalled or saw it so). The
// count of sets lets a waiter for any event see a set that a reset undid
// before it looked.
void EventObject::Set() {
    std::uint64_t old = state_.load();
    do {
        if ((old & 1) != 0) return;
    } while (!state_.compare_exchange_weak(old, (old | 1) + 2));
    if (waiters_.load() > 0) WakeAll();
}

void EventObject::Reset() {
    if ((state_.load() & 1) != 0) state_.fetch_and(~std::uint64_t{1});
}

bool EventObject::IsSet() const { return (state_.load() & 1) != 0; }

bool EventObject::SetSince(std::uint64_t seen) const {
    const std::uint64_t state = state_.load();
    return ((state | seen) & 1) != 0 || (state >> 1) != (seen >> 1);
}

std::uint64_t EventObject::State() const { return state_.load(); }

void EventObject::WakeWaiters() {
    if (waiters_.load() > 0 && Waiters() > 0) Set();
}

int EventObject::Waiters() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(waiting_.begin(), waiting_.end(), [](const ThreadWaiter* w) { return w->inWait.load(); }));
}

void EventObject::ReleasePollers() {
    std::lock_guard lock(mutex_);
    if (std::any_of(waiting_.begin(), waiting_.end(), [](const ThreadWaiter* w) { return w->inWait.load(); })) return;
    for (const std::shared_ptr<Poller>& poller : pollers_)
        for (const Watched& w : watched_) poller->Control(EPOLL_CTL_DEL, w.fd, w.id, 0);
    pollers_.clear();
}

void EventObject::WakeAll() {
    std::lock_guard lock(mutex_);
    for (ThreadWaiter* waiter : waiting_) waiter->Wake();
}

int EventObject::AddWaiter(ThreadWaiter& waiter, bool& needsPoller) {
    std::lock_guard lock(mutex_);
    try {
        waiting_.push_back(&waiter);
    } catch (const std::bad_alloc&) { return ENOMEM; }
    waiters_.fetch_add(1);
    return BindLocked(waiter, needsPoller);
}

void EventObject::RemoveWaiter(ThreadWaiter& waiter) {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiting_.begin(), waiting_.end(), &waiter);
    if (it == waiting_.end()) return;
    waiting_.erase(it);
    waiters_.fetch_sub(1);
}

void ThreadWaiter::Unlist() {
    for (const EventPtr& event : listed) event->RemoveWaiter(*this);
    listed.clear();
    listedOnPoller = false;
}

// The sets of one thread's waits differ little (a thread serving many sockets
// gains or loses one between two waits, the rest in the same order): only the
// events that left are unlisted and only those that came are listed and bound.
int ThreadWaiter::Relist(const EventPtr* events, std::size_t count, bool& needsPoller) {
    try {
        listed.reserve(WSA_MAXIMUM_WAIT_EVENTS);
    } catch (const std::bad_alloc&) {
        Unlist();
        return ENOMEM;
    }
    needsPoller = listedOnPoller;  // the events kept are bound as they were
    int error = 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < listed.size() || j < count) {
        if (i < listed.size() && j < count && listed[i] == events[j]) {
            ++i;
            ++j;
        } else if (i < listed.size() && std::find(events + j, events + count, listed[i]) == events + count) {
            listed[i++]->RemoveWaiter(*this);
        } else {
            if (int failed = events[j++]->AddWaiter(*this, needsPoller); failed != 0) error = failed;
        }
    }
    listed.assign(events, events + count);
    if (error != 0) {
        Unlist();
        return error;
    }
    listedOnPoller = needsPoller;
    return 0;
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
        if (std::none_of(pollers_.begin(), pollers_.end(), [current](const auto& p) { return p.get() == current; })) {
            waiter->rebind.store(true);
            waiter->Wake();
        }
    }
}

// The pollers stay with no socket left: a socket re-armed after its event was
// recorded is often unwatched for a moment, and its thread keeps waiting. A
// thread that has ended releases its descriptors once no object holds its poller.
void EventObject::Unwatch(int fd) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; });
    if (it == watched_.end()) return;
    for (const std::shared_ptr<Poller>& poller : pollers_) poller->Control(EPOLL_CTL_DEL, fd, it->id, 0);
    watched_.erase(it);
}

// Pollers of threads that do not wait on this object now give their sockets up,
// so a socket stays on one poller when its object changes hands between threads.
void EventObject::DropIdlePollers() {
    auto idle = [this](const std::shared_ptr<Poller>& poller) {
        const bool waits = std::any_of(waiting_.begin(), waiting_.end(),
                                       [&](ThreadWaiter* w) { return w->current.load() == poller.get(); });
        if (waits) return false;
        for (const Watched& w : watched_) poller->Control(EPOLL_CTL_DEL, w.fd, w.id, 0);
        // A thread listed from its last wait binds again at its next.
        for (ThreadWaiter* w : waiting_)
            if (w->own.load() == poller.get()) w->rebind.store(true);
        return true;
    };
    pollers_.erase(std::remove_if(pollers_.begin(), pollers_.end(), idle), pollers_.end());
}

int EventObject::Bind(ThreadWaiter& waiter, bool& needsPoller) {
    std::lock_guard lock(mutex_);
    return BindLocked(waiter, needsPoller);
}

// A waiter whose poller this object holds sleeps on that poller, sockets or
// not: a socket selected meanwhile reaches it there.
int EventObject::BindLocked(ThreadWaiter& waiter, bool& needsPoller) {
    if (waiter.poller && std::find(pollers_.begin(), pollers_.end(), waiter.poller) != pollers_.end()) {
        needsPoller = true;
        return 0;
    }
    if (watched_.empty()) return 0;
    needsPoller = true;
    if (int error = waiter.EnsurePoller(); error != 0) return error;
    const std::shared_ptr<Poller>& mine = waiter.poller;
    DropIdlePollers();
    for (const Watched& w : watched_) mine->Control(EPOLL_CTL_ADD, w.fd, w.id, w.events);
    pollers_.push_back(mine);
    return 0;
}

EventPtr FindEvent(WSAEVENT handle) {
    EventPtr found;
    WithEvent(handle, [&](const EventPtr& event) { found = event; });
    return found;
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

// The events of one wait, with their states as the wait last looked at them.
struct WaitSet {
    EventPtr events[WSA_MAXIMUM_WAIT_EVENTS];
    std::uint64_t seen[WSA_MAXIMUM_WAIT_EVENTS] = {};
    std::size_t count = 0;
};

// Hands the reports of one kernel wait to the sockets they belong to.
void Dispatch(const Poller& poller, const epoll_event* reports, int count, bool blocking) {
    for (int i = 0; i < count; ++i) {
        if (reports[i].data.u64 == Poller::kWakeId) {
            std::uint64_t drained = 0;
            [[maybe_unused]] ssize_t n = ::read(poller.wake, &drained, sizeof drained);
        } else {
            OnReadiness(reports[i].data.u64, reports[i].events, blocking);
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
        Dispatch(*me.poller, reports, n, timeoutMs != 0);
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
DWORD Outcome(const WaitSet& set, bool waitAll) {
    bool all = true;
    for (std::size_t i = 0; i < set.count; ++i) {
        if (!waitAll && set.events[i]->SetSince(set.seen[i])) return WSA_WAIT_EVENT_0 + static_cast<DWORD>(i);
        all = all && set.events[i]->IsSet();
    }
    return waitAll && all ? WSA_WAIT_EVENT_0 : WSA_WAIT_TIMEOUT;
}

// The thread is listed on every event of `set` and its sockets are on its
// poller (`onPoller`, which a rebinding updates). Any set of any of the events wakes it, and it looks
// again; it binds again only when an event gained sockets it does not watch.
DWORD WaitForEvents(ThreadWaiter& me, WaitSet& set, bool& onPoller, bool waitAll, DWORD timeout) {
    const bool infinite = timeout == WSA_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // Waiting for all, only what holds at once counts.
        if (waitAll)
            for (std::size_t i = 0; i < set.count; ++i) set.seen[i] = set.events[i]->State();
        if (DWORD outcome = Outcome(set, waitAll); outcome != WSA_WAIT_TIMEOUT) return outcome;
        if (me.rebind.exchange(false)) {
            for (std::size_t i = 0; i < set.count; ++i)
                if (int error = set.events[i]->Bind(me, onPoller); error != 0)
                    return Fail(WsaFromErrno(error), WSA_WAIT_FAILED);
        }
        int remaining = RemainingMs(infinite, deadline);
        if (int error = SleepOnce(me, onPoller, remaining); error != 0)
            return Fail(WsaFromErrno(error), WSA_WAIT_FAILED);
        if (remaining == 0 || (!infinite && Clock::now() >= deadline)) return Outcome(set, waitAll);
    }
}

// A wait with no time-out on events the thread is listed on (the rest of the set
// of a thread serving many, after the lowest signalled one): what its poller
// reports now is taken, and the events are looked at, without listing anew.
DWORD LookAgain(ThreadWaiter& me, const WaitSet& set) {
    me.Enter();
    if (me.poller && me.listedOnPoller) {
        epoll_event reports[kReportsPerWait];
        const int n = ::epoll_wait(me.poller->epoll, reports, kReportsPerWait, 0);
        if (n > 0) Dispatch(*me.poller, reports, n, false);
    }
    me.Leave();
    for (std::size_t i = 0; i < set.count; ++i)
        if (set.events[i]->IsSet()) return WSA_WAIT_EVENT_0 + static_cast<DWORD>(i);
    return WSA_WAIT_TIMEOUT;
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
        std::lock_guard lock(table.mutex);
        std::uint32_t index = 0;
        if (!table.free.empty()) {
            index = table.free.back();
        } else {
            if (table.used == detail::kChunks * detail::kSlotsPerChunk)
                return detail::Fail(WSA_NOT_ENOUGH_MEMORY, WSA_INVALID_EVENT);
            index = table.used;
            std::atomic<detail::EventSlot*>& chunk = table.chunks[index / detail::kSlotsPerChunk];
            if (chunk.load() == nullptr) chunk.store(new detail::EventSlot[detail::kSlotsPerChunk]);
        }
        detail::EventSlot& slot = *detail::SlotOf(reinterpret_cast<WSAEVENT>(detail::HandleOf(index, 0)));
        const std::uintptr_t handle = detail::HandleOf(index, ++slot.generation);
        slot.object = std::move(event);
        slot.handle.store(handle);
        if (!table.free.empty()) table.free.pop_back();
        else ++table.used;
        ++table.live;
        return reinterpret_cast<WSAEVENT>(handle);
    } catch (const std::bad_alloc&) { return detail::Fail(WSA_NOT_ENOUGH_MEMORY, WSA_INVALID_EVENT); }
}

// A thread still waiting on a closed object keeps it alive and is woken.
BOOL WSACloseEvent(WSAEVENT hEvent) {
    EventPtr event;
    {
        detail::EventTable& table = detail::Events();
        std::lock_guard lock(table.mutex);
        detail::EventSlot* slot = detail::SlotOf(hEvent);
        if (slot == nullptr || slot->handle.load() != reinterpret_cast<std::uintptr_t>(hEvent))
            return detail::Fail(WSA_INVALID_HANDLE, FALSE);
        slot->handle.store(0);
        while (slot->users.load() != 0) std::this_thread::yield();  // a set or a lookup, a few instructions long
        event = std::move(slot->object);
        table.free.push_back(
            static_cast<std::uint32_t>(((reinterpret_cast<std::uintptr_t>(hEvent) - detail::kHandleBase) >> 2) &
                                       ((1u << detail::kIndexBits) - 1)));
        --table.live;
    }
    event->WakeWaiters();
    // Threads only listed from their last wait keep the object, not its pollers.
    event->ReleasePollers();
    return TRUE;
}

BOOL WSASetEvent(WSAEVENT hEvent) {
    if (!detail::WithEvent(hEvent, [](const EventPtr& event) { event->Set(); }))
        return detail::Fail(WSA_INVALID_HANDLE, FALSE);
    return TRUE;
}

BOOL WSAResetEvent(WSAEVENT hEvent) {
    if (!detail::WithEvent(hEvent, [](const EventPtr& event) { event->Reset(); }))
        return detail::Fail(WSA_INVALID_HANDLE, FALSE);
    return TRUE;
}

DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                               BOOL /*fAlertable*/) {
    if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || lphEvents == nullptr)
        return detail::Fail(WSA_INVALID_PARAMETER, WSA_WAIT_FAILED);
    detail::WaitSet set;
    for (DWORD i = 0; i < cEvents; ++i) {
        set.events[i] = detail::FindEvent(lphEvents[i]);
        if (!set.events[i]) return detail::Fail(WSA_INVALID_HANDLE, WSA_WAIT_FAILED);
    }
    set.count = cEvents;
    // One signalled already ends the wait before any listing or binding.
    if (fWaitAll == FALSE)
        for (DWORD i = 0; i < cEvents; ++i)
            if (set.events[i]->IsSet()) return WSA_WAIT_EVENT_0 + i;
    detail::ThreadWaiter& me = detail::tWaiter;
    if (dwTimeout == 0 && fWaitAll == FALSE && me.ListedRun(set.events, set.count)) return detail::LookAgain(me, set);
    me.Enter();
    const bool listed = me.ListedOn(set.events, set.count);
    bool onPoller = listed && me.listedOnPoller;
    int error = listed ? 0 : me.Relist(set.events, set.count, onPoller);
    if (error == 0 && onPoller && !me.poller) {
        // Listed, but the poller went with the objects that held it: bind anew.
        onPoller = false;
        me.rebind.store(true);
    }
    // Taken once listed: a set after this wakes the thread or shows in the state.
    for (std::size_t i = 0; i < set.count; ++i) set.seen[i] = set.events[i]->State();
    DWORD outcome = error != 0 ? detail::Fail(detail::WsaFromErrno(error), WSA_WAIT_FAILED)
                               : detail::WaitForEvents(me, set, onPoller, fWaitAll != FALSE, dwTimeout);
    if (error == 0) me.listedOnPoller = onPoller;
    me.Leave();
    return outcome;
}

}  // namespace win32

namespace platform_testing {

std::size_t LiveEvents() {
    win32::detail::EventTable& table = win32::detail::Events();
    std::lock_guard lock(table.mutex);
    return table.live;
}

int WaitingThreads(void* event) {
    win32::detail::EventPtr found = win32::detail::FindEvent(event);
    return found ? found->Waiters() : 0;
}

std::uint64_t KernelWaits() { return win32::detail::gKernelReturns.load(); }

}  // namespace platform_testing
