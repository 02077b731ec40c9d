#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/IoEngines.h"
#include "tls/TlsSession.h"

using namespace win32;

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr int kMostHandles = kGroupCapacity + 1;

// A place in a group. Taken (token not 0) while a socket is served there, and
// after it left while the group thread may still wait on its event (inWait):
// the group frees it before its next wait.
struct Slot {
    IoSocket* io = nullptr;  // null once detached
    WSAEVENT event = WSA_INVALID_EVENT;
    uint64_t token = 0;
    bool inWait = false;
    bool closeEvent = false;            // the owner left the event for the group to close
    Clock::time_point lookAt = kNever;  // the serve asked for a look then
};

}  // namespace

// Everything but thread and wake is guarded by lock; taken is also read
// without it, to pass over a full group.
class IoGroup {
public:
    ~IoGroup() {
        if (wake != WSA_INVALID_EVENT) WSACloseEvent(wake);
    }

    std::mutex lock;
    std::condition_variable served;  // a detach awaits the end of its socket's serve
    Slot slots[kGroupCapacity];
    int members = 0;            // slots with a socket
    std::atomic<int> taken{0};  // slots not free
    IoSocket* serving = nullptr;
    int awaiting = 0;   // detaches waiting for serving to change
    bool quit = false;  // asked to end, or ending: takes no socket
    uint64_t tokens = 0;
    // Closed with the group, once nothing refers to it: whoever holds the
    // group may set it.
    WSAEVENT wake = WSA_INVALID_EVENT;
    std::thread thread;
    std::shared_ptr<IoGroup> nextFinished;  // the registry's list of ended threads
};

namespace {

// The groups that take sockets, and the threads that ended on their own. A
// group thread allocates nothing: it unlinks itself and links its group to
// finished through the group.
struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<IoGroup>> groups;
    std::shared_ptr<IoGroup> finished;
    int capacity = kGroupCapacity;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives threads still running at exit
    return *registry;
}

void Unlist(Registry& registry, IoGroup* group) {
    for (auto it = registry.groups.begin(); it != registry.groups.end(); ++it) {
        if (it->get() != group) continue;
        registry.groups.erase(it);
        return;
    }
}

void JoinFinished() {
    std::shared_ptr<IoGroup> finished;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        finished = std::move(registry.finished);
    }
    while (finished) {
        if (finished->thread.joinable()) finished->thread.join();
        finished = std::exchange(finished->nextFinished, nullptr);
    }
}

void FreeSlot(IoGroup& group, Slot& slot) {
    slot = Slot{};
    --group.taken;
}

// Serves one socket, unless it left meanwhile.
void ServeOne(IoGroup& group, Slot& slot, bool signalled) {
    IoSocket* io = nullptr;
    {
        std::lock_guard<std::mutex> guard(group.lock);
        io = slot.io;
        if (!io) return;
        group.serving = io;
    }
    uint32_t next = ServeOwner(io, signalled);
    bool notify = false;
    {
        std::lock_guard<std::mutex> guard(group.lock);
        group.serving = nullptr;
        notify = group.awaiting > 0;
        slot.lookAt = next == WSA_INFINITE ? kNever : Clock::now() + std::chrono::milliseconds(next);
    }
    if (notify) group.served.notify_all();
}

void ReportFailedWait(IoGroup& group, int error) {
    for (Slot& slot : group.slots) {
        IoSocket* io = nullptr;
        {
            std::lock_guard<std::mutex> guard(group.lock);
            io = slot.io;
            if (!io || !io->failed) continue;
            group.serving = io;
        }
        try {
            io->failed(io->owner, error);
        } catch (...) {}
        bool notify = false;
        {
            std::lock_guard<std::mutex> guard(group.lock);
            group.serving = nullptr;
            notify = group.awaiting > 0;
        }
        if (notify) group.served.notify_all();
    }
}

// The signalled events after the one a wait reported: the wait reports only
// the lowest, and each later one must be served too, or it starves.
void FindSignalled(const WSAEVENT* handles, int count, int first, bool* signalled) {
    signalled[first] = true;
    for (int from = first + 1; from < count;) {
        DWORD result = WSAWaitForMultipleEvents(static_cast<DWORD>(count - from), handles + from, FALSE, 0, FALSE);
        if (result >= WSA_WAIT_EVENT_0 + static_cast<DWORD>(count - from) || result < WSA_WAIT_EVENT_0) return;
        int at = from + static_cast<int>(result - WSA_WAIT_EVENT_0);
        signalled[at] = true;
        from = at + 1;
    }
}

// One group's thread. Each round: slots left since the last wait are freed
// (and the events handed over closed), the wait's handles gathered, the wait
// made, and every socket signalled or due served.
void RunGroup(std::shared_ptr<IoGroup> self) {
    IoGroup& group = *self;
    WSAEVENT handles[kMostHandles];
    int slotOf[kMostHandles];
    WSAEVENT closing[kGroupCapacity];
    bool failing = false;
    Clock::time_point idleSince = kNever;
    for (;;) {
        int count = 1;
        int closes = 0;
        bool quit = false;
        bool idle = false;
        Clock::time_point lookAt = kNever;
        {
            std::lock_guard<std::mutex> guard(group.lock);
            quit = group.quit;
            for (Slot& slot : group.slots) {
                if (slot.token == 0 || (slot.io && !quit) || !(slot.inWait || quit)) continue;
                if (slot.closeEvent) closing[closes++] = slot.event;
                if (slot.io) --group.members;  // only when quitting, which needs none
                FreeSlot(group, slot);
            }
            handles[0] = group.wake;
            for (int i = 0; i < kGroupCapacity && !quit; ++i) {
                Slot& slot = group.slots[i];
                if (!slot.io) continue;
                slot.inWait = true;
                handles[count] = slot.event;
                slotOf[count] = i;
                ++count;
                if (slot.lookAt < lookAt) lookAt = slot.lookAt;
            }
            idle = group.taken == 0;
        }
        for (int i = 0; i < closes; ++i) WSACloseEvent(closing[i]);
        if (quit) return;  // the one that asked joins it
        Clock::time_point now = Clock::now();
        if (!idle) {
            idleSince = kNever;
        } else if (idleSince == kNever) {
            idleSince = now;
        } else if (now - idleSince >= std::chrono::milliseconds(kIdleGroupMs)) {
            Registry& registry = TheRegistry();
            std::lock_guard<std::mutex> listGuard(registry.lock);
            std::lock_guard<std::mutex> guard(group.lock);
            if (group.taken == 0 && !group.quit) {
                group.quit = true;
                Unlist(registry, &group);
                group.nextFinished = std::move(registry.finished);
                registry.finished = self;
                return;
            }
            continue;
        }
        if (idle) lookAt = idleSince + std::chrono::milliseconds(kIdleGroupMs);
        DWORD timeout = WSA_INFINITE;
        if (lookAt != kNever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(lookAt - now).count();
            timeout = left <= 0 ? 0 : static_cast<DWORD>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF);
        }
        DWORD result = WSA_WAIT_FAILED;
        int error = WSA_NOT_ENOUGH_MEMORY;  // what an exception of the wait stands for
        bool signalled[kMostHandles] = {};
        try {
            result = WSAWaitForMultipleEvents(static_cast<DWORD>(count), handles, FALSE, timeout, FALSE);
            if (result == WSA_WAIT_FAILED) error = WSAGetLastError();
            if (result >= WSA_WAIT_EVENT_0 && result < WSA_WAIT_EVENT_0 + static_cast<DWORD>(count)) {
                FindSignalled(handles, count, static_cast<int>(result - WSA_WAIT_EVENT_0), signalled);
            }
        } catch (...) { result = WSA_WAIT_FAILED; }
        if (result == WSA_WAIT_FAILED) {
            if (!failing) ReportFailedWait(group, error);
            failing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitPause));
            continue;
        }
        failing = false;
        if (signalled[0]) WSAResetEvent(group.wake);
        now = Clock::now();
        for (int i = 1; i < count; ++i) {
            Slot& slot = group.slots[slotOf[i]];
            if (signalled[i] || slot.lookAt <= now) ServeOne(group, slot, signalled[i]);
        }
    }
}

// The event of a socket that left a group may still be in the group's wait:
// handed to the group to close then, closed now otherwise.
void LetEventGo(IoSocket* io) {
    bool handed = false;
    if (io->group) {
        IoGroup& group = *io->group;
        std::lock_guard<std::mutex> guard(group.lock);
        Slot& slot = group.slots[io->slot];
        if (slot.token == io->token && slot.inWait) {
            slot.closeEvent = true;
            handed = true;
        }
    }
    if (!handed && io->event != WSA_INVALID_EVENT) WSACloseEvent(io->event);
    io->event = WSA_INVALID_EVENT;
}

// True while the group may still wait on the event of a socket that left.
bool Pinned(const IoSocket* io) {
    if (!io->group) return false;
    IoGroup& group = *io->group;
    std::lock_guard<std::mutex> guard(group.lock);
    const Slot& slot = group.slots[io->slot];
    return slot.token == io->token && slot.inWait;
}

void Forget(IoSocket* io) {
    io->group.reset();
    io->slot = -1;
    io->token = 0;
}

// Under the group's lock, with room in it.
void TakeSlot(const std::shared_ptr<IoGroup>& group, IoSocket* io) {
    for (int i = 0; i < kGroupCapacity; ++i) {
        Slot& slot = group->slots[i];
        if (slot.token != 0) continue;
        slot.io = io;
        slot.event = io->event;
        slot.token = ++group->tokens;
        ++group->members;
        ++group->taken;
        io->group = group;
        io->slot = i;
        io->token = slot.token;
        io->attached = true;
        return;
    }
}

void GiveSlotBack(IoGroup& group, IoSocket* io) {
    FreeSlot(group, group.slots[io->slot]);
    --group.members;
    io->attached = false;
    Forget(io);
}

// A group with room takes the socket, or a new group does. 0 or the error.
int Join(IoSocket* io) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> listGuard(registry.lock);
    for (const std::shared_ptr<IoGroup>& group : registry.groups) {
        if (group->taken.load() >= registry.capacity) continue;
        std::lock_guard<std::mutex> guard(group->lock);
        if (group->quit || group->taken.load() >= registry.capacity) continue;
        TakeSlot(group, io);
        return 0;
    }
    auto group = std::make_shared<IoGroup>();
    group->wake = WSACreateEvent();
    if (group->wake == WSA_INVALID_EVENT) {
        int error = WSAGetLastError();
        return error != 0 ? error : WSA_NOT_ENOUGH_MEMORY;
    }
    registry.groups.push_back(group);
    std::lock_guard<std::mutex> guard(group->lock);  // the thread starts at its lock
    TakeSlot(group, io);
    try {
        group->thread = std::thread([group] {
            RunGroup(group);
            // The thread may have driven TLS sessions: OpenSSL's state for it
            // goes with it (a static build on Windows learns of no thread end).
            tavrel::tls::ReleaseThreadState();
        });
    } catch (...) {
        // Out of threads (in a 32-bit process, of address space for a stack).
        GiveSlotBack(*group, io);
        registry.groups.pop_back();
        return WSA_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// Ends the groups that were idle when the library goes. Not on Windows: a
// DLL's statics go in its process-detach, after the process's exit has ended
// every other thread, perhaps inside a lock, so taking one or joining there
// can block for ever.
// OpenSSL starts first, so that its own clean-up comes after this one's: the
// threads ended here release their state of it as they end.
#ifndef _WIN32
struct IdleGroupsAtUnload {
    IdleGroupsAtUnload() {
        tavrel::tls::InitLibrary();
        TheRegistry();
    }
    ~IdleGroupsAtUnload() { EndIdleGroups(); }
} gIdleGroupsAtUnload;
#endif

}  // namespace

int GroupAttach(IoSocket* io) {
    if (io->attached) return 0;
    try {
        JoinFinished();
        if (Pinned(io)) LetEventGo(io);  // a fresh one: the old may still be waited on
        Forget(io);
        if (io->event == WSA_INVALID_EVENT) {
            io->event = WSACreateEvent();
            if (io->event == WSA_INVALID_EVENT) {
                int error = WSAGetLastError();
                return error != 0 ? error : WSA_NOT_ENOUGH_MEMORY;
            }
        } else {
            WSAResetEvent(io->event);  // what the last connection left signalled
        }
        if (int error = Join(io); error != 0) return error;
    } catch (...) { return WSA_NOT_ENOUGH_MEMORY; }
    WSASetEvent(io->group->wake);  // its wait is to include the socket
    return 0;
}

void GroupDetach(IoSocket* io) {
    if (!io->attached) return;
    IoGroup& group = *io->group;
    bool pinned = false;
    {
        std::unique_lock<std::mutex> guard(group.lock);
        Slot& slot = group.slots[io->slot];
        slot.io = nullptr;
        --group.members;
        pinned = slot.inWait;
        if (!pinned) FreeSlot(group, slot);
        ++group.awaiting;
        group.served.wait(guard, [&] { return group.serving != io; });
        --group.awaiting;
    }
    io->attached = false;
    if (pinned) {
        WSASetEvent(group.wake);  // to free the slot soon
    } else {
        Forget(io);
    }
}

void GroupRelease(IoSocket* io) {
    GroupDetach(io);
    LetEventGo(io);
    Forget(io);
}

int GroupThreadCount() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return static_cast<int>(registry.groups.size());
}

namespace {

// Every slot that a socket left is freed (its event closed, if handed over)
// by its group's next round, which the detach woke it for.
bool PinsLeft(Registry& registry) {
    for (const std::shared_ptr<IoGroup>& group : registry.groups) {
        std::lock_guard<std::mutex> guard(group->lock);
        if (group->taken != group->members) return true;
    }
    return false;
}

}  // namespace

void EndIdleGroupThreads() {
    std::vector<std::shared_ptr<IoGroup>> quitting;
    {
        Registry& registry = TheRegistry();
        std::unique_lock<std::mutex> listGuard(registry.lock);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (PinsLeft(registry) && Clock::now() < deadline) {
            listGuard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            listGuard.lock();
        }
        for (auto it = registry.groups.begin(); it != registry.groups.end();) {
            {
                std::lock_guard<std::mutex> guard((*it)->lock);
                if ((*it)->members != 0) {
                    ++it;
                    continue;
                }
                (*it)->quit = true;
            }
            quitting.push_back(*it);
            it = registry.groups.erase(it);
        }
    }
    for (const std::shared_ptr<IoGroup>& group : quitting) {
        WSASetEvent(group->wake);
        if (group->thread.joinable()) group->thread.join();
    }
    JoinFinished();
}

void SetGroupCapacity(int capacity) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.capacity = capacity < 1 ? 1 : (capacity > kGroupCapacity ? kGroupCapacity : capacity);
}
