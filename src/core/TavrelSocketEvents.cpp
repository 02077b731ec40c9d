#include "core/TavrelSocketEvents.h"

#include <atomic>
#include <new>
#include <vector>

#include "core/HostServices.h"
#include "core/KindDispatch.h"
#include "datagram/Datagram.h"
#include "datagram/ICMPPing.h"
#include "datagram/UDPEndpoint.h"
#include "tcp/TCPEvents.h"

std::mutex gEventQueueLock;

namespace {

// The records live as long as the library; the holder frees them at unload.
struct EventPool {
    std::vector<SocketEvent*> records;
    ~EventPool() {
        for (SocketEvent* record : records) delete record;
    }
};

EventPool gEventPool;
SocketEvent* gQueueHead = nullptr;

// Records in the queue, kept under gEventQueueLock. A poll with nothing
// queued reads it without the lock, so a polling loop does not contend with
// workers that are posting.
std::atomic<int> gQueuedCount{0};

// Records marked in use, changed with the marks under gEventQueueLock, so
// that a poller asking how many are free need not scan the pool.
int gRecordsInUse = 0;

// Only the script's thread runs TSPoll, so a plain flag suffices.
bool gPollRunning = false;

SocketEvent* UnlinkHead() {
    if (gQueuedCount.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    SocketEvent* record = gQueueHead;
    if (record) {
        gQueueHead = record->next;
        gQueuedCount.fetch_sub(1, std::memory_order_relaxed);
    }
    return record;
}

}  // namespace

void PreallocateEventPool() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    gQueueHead = nullptr;
    gQueuedCount.store(0);
    gEventPool.records.reserve(kEventPoolSize);
    while (gEventPool.records.size() < static_cast<size_t>(kEventPoolSize)) {
        // A record that cannot be had leaves the pool smaller; posting then
        // simply finds no free record sooner.
        SocketEvent* record = new (std::nothrow) SocketEvent{};
        if (!record) break;
        gEventPool.records.push_back(record);
    }
}

SocketEvent* AcquireEvent() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    for (SocketEvent* record : gEventPool.records) {
        if (record->inUse) continue;
        *record = SocketEvent{};
        record->inUse = true;
        ++gRecordsInUse;
        return record;
    }
    return nullptr;
}

void PostEvent(SocketEvent* record) {
    record->next = nullptr;
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    gQueuedCount.fetch_add(1, std::memory_order_release);
    if (!gQueueHead) {
        gQueueHead = record;
        return;
    }
    SocketEvent* tail = gQueueHead;
    while (tail->next) tail = tail->next;
    tail->next = record;
}

bool PostCodeEvent(EndpointKind kind, REALobject object, int32_t eventCode, int32_t value1) {
    SocketEvent* record = AcquireEvent();
    if (!record) return false;
    record->kind = kind;
    record->object = object;
    record->eventCode = eventCode;
    record->value1 = value1;
    PostEvent(record);
    return true;
}

// The references a record carries are dropped after the queue lock is let
// go: dropping the last reference to an object runs its destructor, which
// purges and may wait for a worker thread that is itself waiting to post.
void ReleaseEvent(SocketEvent* record) {
    REALobject carriedObject = record->keepCarried ? nullptr : record->carriedObject;
    REALstring carriedString = record->carriedString;
    record->carriedObject = nullptr;
    record->carriedString = nullptr;
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        record->inUse = false;
        --gRecordsInUse;
    }
    HostUnlockObject(carriedObject);
    HostUnlockString(carriedString);
}

void PurgeEvents(REALobject object) {
    SocketEvent* purged = nullptr;
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        SocketEvent** link = &gQueueHead;
        while (SocketEvent* record = *link) {
            if (record->object != object) {
                link = &record->next;
                continue;
            }
            *link = record->next;
            gQueuedCount.fetch_sub(1, std::memory_order_relaxed);
            record->next = purged;
            purged = record;
        }
    }
    while (purged) {
        SocketEvent* next = purged->next;
        ReleaseEvent(purged);
        purged = next;
    }
}

void DispatchEvent(SocketEvent* record) {
    REALobject object = record->object;
    HostLockObject(object);  // the instance must outlive its handler
    if (record->kind >= 0 && record->kind < 8) {
        if (KindDispatcher dispatch = gKindDispatchers[record->kind]) dispatch(record);
    }
    HostUnlockObject(object);
}

void TSPoll() {
    if (!HostInRuntime()) return;
    if (gPollRunning) return;  // called from inside a handler
    gPollRunning = true;
    if (SocketEvent* record = UnlinkHead()) {
        DispatchEvent(record);
        ReleaseEvent(record);
    }
    RetryOwedEvents();
    PollUDPEndpoints();
    PollPingers();
    RefillUDPDatagramPool();
    gPollRunning = false;
}

int QueuedEventCount() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    int count = 0;
    for (SocketEvent* record = gQueueHead; record; record = record->next) ++count;
    return count;
}

int EventsInUse() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    int count = 0;
    for (SocketEvent* record : gEventPool.records) count += record->inUse ? 1 : 0;
    return count;
}

int FreeEventCount() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    return static_cast<int>(gEventPool.records.size()) - gRecordsInUse;
}
