#include "core/TavrelSocketEvents.h"

#include <atomic>
#include <cassert>
#include <new>
#include <vector>

#include "core/HostServices.h"

std::mutex gEventQueueLock;

namespace {

constexpr int32_t kNotEnoughMemory = -3211;

// The records live as long as the library; the holder frees them at unload.
struct EventPool {
    std::vector<SocketEvent*> records;
    ~EventPool() {
        for (SocketEvent* record : records) delete record;
    }
};

// Everything below is under gEventQueueLock, but gQueuedCount, which a poll
// with nothing queued reads without the lock, so a polling loop does not
// contend with workers that are posting.
EventPool gEventPool;
SocketEvent* gFree = nullptr;  // linked through next
int gRecordsInUse = 0;
SocketEvent* gQueueHead = nullptr;
SocketEvent* gQueueTail = nullptr;
std::atomic<int> gQueuedCount{0};
int gOwedCount = 0;
// Owners owing events or waiting for a record, in the order of their turns.
EventOwner* gFirstWaiting = nullptr;
EventOwner* gLastWaiting = nullptr;

KindDispatcher gKindDispatchers[kEndpointKinds] = {};
constexpr int kMaxPollSteps = 8;
PollStep gPollSteps[kMaxPollSteps] = {};
int gPollStepCount = 0;

// Only the script's thread runs TSPoll, so a plain flag suffices.
bool gPollRunning = false;

void ClearRecord(SocketEvent* record) {
    *record = SocketEvent{};
    record->pooled = true;
    record->inUse = true;
}

void AddWaiting(EventOwner* owner) {
    if (owner->waiting) return;
    owner->waiting = true;
    owner->nextWaiting = nullptr;
    owner->prevWaiting = gLastWaiting;
    if (gLastWaiting) {
        gLastWaiting->nextWaiting = owner;
    } else {
        gFirstWaiting = owner;
    }
    gLastWaiting = owner;
}

void RemoveWaiting(EventOwner* owner) {
    if (!owner->waiting) return;
    if (owner->prevWaiting) {
        owner->prevWaiting->nextWaiting = owner->nextWaiting;
    } else {
        gFirstWaiting = owner->nextWaiting;
    }
    if (owner->nextWaiting) {
        owner->nextWaiting->prevWaiting = owner->prevWaiting;
    } else {
        gLastWaiting = owner->prevWaiting;
    }
    owner->nextWaiting = owner->prevWaiting = nullptr;
    owner->waiting = false;
}

void Enqueue(SocketEvent* record) {
    EventOwner* owner = record->owner;
    record->next = nullptr;
    record->prev = gQueueTail;
    if (gQueueTail) {
        gQueueTail->next = record;
    } else {
        gQueueHead = record;
    }
    gQueueTail = record;
    record->ownerNext = nullptr;
    if (owner->lastQueued) {
        owner->lastQueued->ownerNext = record;
    } else {
        owner->firstQueued = record;
    }
    owner->lastQueued = record;
    owner->queued += 1;
    gQueuedCount.fetch_add(1, std::memory_order_release);
}

// The record is its owner's oldest queued one whenever it is the queue's
// oldest, or when the owner's records are purged front to back.
void Dequeue(SocketEvent* record) {
    EventOwner* owner = record->owner;
    if (record->prev) {
        record->prev->next = record->next;
    } else {
        gQueueHead = record->next;
    }
    if (record->next) {
        record->next->prev = record->prev;
    } else {
        gQueueTail = record->prev;
    }
    record->next = record->prev = nullptr;
    owner->firstQueued = record->ownerNext;
    if (!owner->firstQueued) owner->lastQueued = nullptr;
    record->ownerNext = nullptr;
    owner->queued -= 1;
    gQueuedCount.fetch_sub(1, std::memory_order_relaxed);
}

void AppendOwed(EventOwner* owner, SocketEvent* entry) {
    entry->next = nullptr;
    if (owner->lastOwed) {
        owner->lastOwed->next = entry;
    } else {
        owner->firstOwed = entry;
    }
    owner->lastOwed = entry;
    entry->inUse = true;  // an embedded entry is linked at most once
    owner->owed += 1;
    gOwedCount += 1;
    AddWaiting(owner);
}

SocketEvent* PopOwed(EventOwner* owner) {
    SocketEvent* entry = owner->firstOwed;
    owner->firstOwed = entry->next;
    if (!owner->firstOwed) owner->lastOwed = nullptr;
    entry->next = nullptr;
    entry->inUse = false;
    owner->owed -= 1;
    gOwedCount -= 1;
    return entry;
}

// The owed entries that live in the owner are never freed.
bool Embedded(const EventOwner* owner, const SocketEvent* entry) {
    return entry == &owner->reservation || entry == &owner->lostForMemory;
}

void Fill(SocketEvent* record, EventOwner* owner, const EventArgs& args) {
    record->owner = owner;
    record->kind = owner->kind;
    record->object = owner->object;
    record->eventCode = args.eventCode;
    record->value1 = args.value1;
    record->value2 = args.value2;
    record->value3 = args.value3;
    record->carriedObject = args.carriedObject;
    record->keepCarried = args.keepCarried;
}

// Fills a pool record with the owed entry's event, which it takes over.
void PayInto(SocketEvent* record, EventOwner* owner, SocketEvent* entry) {
    ClearRecord(record);
    Fill(record, owner,
         EventArgs{entry->eventCode, entry->value1, entry->value2, entry->value3, entry->carriedObject,
                   entry->keepCarried});
    entry->carriedObject = nullptr;
}

// A record nobody holds any more: the first owner waiting gets it for its
// oldest owed event (and waits again at the back while it owes more);
// otherwise it is free.
void HandOn(SocketEvent* record) {
    assert(record->pooled && "only the pool's records are released");
    while (EventOwner* owner = gFirstWaiting) {
        RemoveWaiting(owner);
        if (!owner->firstOwed) continue;
        SocketEvent* entry = PopOwed(owner);
        if (owner->firstOwed) AddWaiting(owner);
        if (entry == &owner->reservation) {
            ClearRecord(record);
            owner->reserved = record;
            return;
        }
        PayInto(record, owner, entry);
        if (!Embedded(owner, entry)) delete entry;
        Enqueue(record);
        return;
    }
    record->inUse = false;
    record->next = gFree;
    gFree = record;
    gRecordsInUse -= 1;
}

SocketEvent* TakeFree() {
    SocketEvent* record = gFree;
    if (!record) return nullptr;
    gFree = record->next;
    gRecordsInUse += 1;
    ClearRecord(record);
    return record;
}

// Takes the owner's queued records, its reserved one and its owed entries
// out of the queue, for the caller to release after the lock: dropping what
// they carry may run destructors.
void RemoveOwnerEvents(EventOwner* owner, SocketEvent** records, SocketEvent** entries) {
    while (SocketEvent* record = owner->firstQueued) {
        Dequeue(record);
        record->next = *records;
        *records = record;
    }
    if (SocketEvent* record = owner->reserved) {
        owner->reserved = nullptr;
        record->next = *records;
        *records = record;
    }
    while (owner->firstOwed) {
        SocketEvent* entry = PopOwed(owner);
        if (Embedded(owner, entry)) continue;  // they carry nothing
        entry->next = *entries;
        *entries = entry;
    }
    RemoveWaiting(owner);
}

// closing: the owner posts nothing more from here on, decided under the
// same lock as the purge, so nothing can slip in between.
void PurgeOwner(EventOwner* owner, bool closing) {
    SocketEvent* records = nullptr;
    SocketEvent* entries = nullptr;
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        if (closing) owner->object = nullptr;
        RemoveOwnerEvents(owner, &records, &entries);
    }
    while (SocketEvent* record = records) {
        records = record->next;
        ReleaseEvent(record);
    }
    while (SocketEvent* entry = entries) {
        entries = entry->next;
        if (!entry->keepCarried) HostUnlockObject(entry->carriedObject);
        delete entry;
    }
}

SocketEvent* UnlinkHead() {
    if (gQueuedCount.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    SocketEvent* record = gQueueHead;
    if (record) Dequeue(record);
    return record;
}

}  // namespace

void PreallocateEventPool() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    gQueueHead = gQueueTail = nullptr;
    gQueuedCount.store(0);
    gFirstWaiting = gLastWaiting = nullptr;
    gOwedCount = 0;
    gEventPool.records.reserve(kEventPoolSize);
    while (gEventPool.records.size() < static_cast<size_t>(kEventPoolSize)) {
        // A record that cannot be had leaves the pool smaller; posting then
        // owes sooner.
        SocketEvent* record = new (std::nothrow) SocketEvent{};
        if (!record) break;
        gEventPool.records.push_back(record);
    }
    // A fresh registration starts with every record free.
    gFree = nullptr;
    for (SocketEvent* record : gEventPool.records) {
        *record = SocketEvent{};
        record->pooled = true;
        record->next = gFree;
        gFree = record;
    }
    gRecordsInUse = 0;
}

void OpenEventOwner(EventOwner* owner, REALobject object, EndpointKind kind, int32_t errorEventCode) {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    *owner = EventOwner{};
    owner->object = object;
    owner->kind = kind;
    owner->errorEventCode = errorEventCode;
}

void CloseEventOwner(EventOwner* owner) { PurgeOwner(owner, true); }

void PurgeEvents(EventOwner* owner) { PurgeOwner(owner, false); }

bool PostOwnerEvent(EventOwner* owner, const EventArgs& args) {
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        if (!owner->object) {
            // Closed: nothing more is raised for it.
        } else if (!owner->firstOwed && (owner->reserved || gFree)) {
            SocketEvent* record = owner->reserved;
            if (record) {
                owner->reserved = nullptr;
            } else {
                record = TakeFree();
            }
            Fill(record, owner, args);
            Enqueue(record);
            return true;
        } else if (SocketEvent* entry = new (std::nothrow) SocketEvent{}) {
            Fill(entry, owner, args);
            AppendOwed(owner, entry);
            return true;
        } else if (!owner->lostForMemory.inUse) {
            // One stand-in for every event lost until it is raised.
            owner->lostForMemory = SocketEvent{};
            Fill(&owner->lostForMemory, owner,
                 EventArgs{owner->errorEventCode, kNotEnoughMemory, kNotEnoughMemory, 0, nullptr, false});
            AppendOwed(owner, &owner->lostForMemory);
        }
    }
    if (args.carriedObject && !args.keepCarried) HostUnlockObject(args.carriedObject);
    return false;
}

bool PostCodeEvent(EventOwner* owner, int32_t eventCode, int32_t value1) {
    return PostOwnerEvent(owner, EventArgs{eventCode, value1, 0, 0, nullptr, false});
}

SocketEvent* AcquireEventFor(EventOwner* owner, bool reserve) {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    if (!owner->object) return nullptr;
    if (SocketEvent* record = owner->reserved) {
        owner->reserved = nullptr;
        record->owner = owner;
        return record;
    }
    if (!owner->firstOwed && !gFirstWaiting) {
        if (SocketEvent* record = TakeFree()) {
            record->owner = owner;
            return record;
        }
    }
    if (reserve && !owner->reservation.inUse) {
        owner->reservation = SocketEvent{};
        AppendOwed(owner, &owner->reservation);
    }
    return nullptr;
}

void CancelReservation(EventOwner* owner) {
    SocketEvent* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        record = owner->reserved;
        owner->reserved = nullptr;
        if (owner->reservation.inUse) {
            SocketEvent* previous = nullptr;
            for (SocketEvent* entry = owner->firstOwed; entry != &owner->reservation; entry = entry->next) {
                previous = entry;
            }
            (previous ? previous->next : owner->firstOwed) = owner->reservation.next;
            if (owner->lastOwed == &owner->reservation) owner->lastOwed = previous;
            owner->reservation.next = nullptr;
            owner->reservation.inUse = false;
            owner->owed -= 1;
            gOwedCount -= 1;
            if (!owner->firstOwed) RemoveWaiting(owner);
        }
    }
    if (record) ReleaseEvent(record);
}

void PostEvent(SocketEvent* record) {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    EventOwner* owner = record->owner;
    assert(owner && owner->object && "a record from AcquireEventFor, its owner still open");
    record->kind = owner->kind;
    record->object = owner->object;
    Enqueue(record);
}

SocketEvent* AcquireEvent() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    if (gFirstWaiting) return nullptr;
    return TakeFree();
}

// The references a record carries are dropped after the queue lock is let
// go: dropping the last reference to an object runs its destructor, which
// purges and may wait for an I/O thread that is itself waiting to post.
void ReleaseEvent(SocketEvent* record) {
    REALobject carriedObject = record->keepCarried ? nullptr : record->carriedObject;
    REALstring carriedString = record->carriedString;
    record->carriedObject = nullptr;
    record->carriedString = nullptr;
    {
        std::lock_guard<std::mutex> guard(gEventQueueLock);
        HandOn(record);
    }
    HostUnlockObject(carriedObject);
    HostUnlockString(carriedString);
}

int PendingEventCount(EventOwner* owner) {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    return owner->queued + owner->owed;
}

void SetKindDispatcher(int32_t kind, KindDispatcher dispatcher) {
    if (kind >= 0 && kind < kEndpointKinds) gKindDispatchers[kind] = dispatcher;
}

KindDispatcher GetKindDispatcher(int32_t kind) {
    return kind >= 0 && kind < kEndpointKinds ? gKindDispatchers[kind] : nullptr;
}

// A registration that runs again adds nothing twice.
void AddPollStep(PollStep step) {
    for (int i = 0; i < gPollStepCount; ++i) {
        if (gPollSteps[i] == step) return;
    }
    if (gPollStepCount < kMaxPollSteps) gPollSteps[gPollStepCount++] = step;
}

void DispatchEvent(SocketEvent* record) {
    REALobject object = record->object;
    HostLockObject(object);  // the instance must outlive its handler
    try {
        if (KindDispatcher dispatch = GetKindDispatcher(record->kind)) dispatch(record);
    } catch (...) {}  // the event is spent; the object's reference still goes
    HostUnlockObject(object);
}

// Each part of a poll stands alone: one that failed (memory that ran out in a
// step) neither keeps the record nor skips the steps after it, and the next
// poll runs as usual.
void TSPoll() {
    if (!HostInRuntime()) return;
    if (gPollRunning) return;  // called from inside a handler
    gPollRunning = true;
    if (SocketEvent* record = UnlinkHead()) {
        DispatchEvent(record);
        ReleaseEvent(record);
    }
    for (int i = 0; i < gPollStepCount; ++i) {
        try {
            gPollSteps[i]();
        } catch (...) {}
    }
    gPollRunning = false;
}

int QueuedEventCount() { return gQueuedCount.load(std::memory_order_acquire); }

int EventsInUse() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    return gRecordsInUse;
}

int OwedEventCount() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    return gOwedCount;
}

int FreeEventCount() {
    std::lock_guard<std::mutex> guard(gEventQueueLock);
    return static_cast<int>(gEventPool.records.size()) - gRecordsInUse;
}
