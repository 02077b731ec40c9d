// The one queue through which every queued event reaches the script's thread.
//
// Every object that posts has an EventOwner in its instance data. An event
// that finds no free record is owed: it waits in its owner's list, and the
// owners with something owed take turns, oldest first, at every record that
// comes free. So nothing is lost to a full pool, each object's events reach
// its script in the order they happened, and no object waits behind another
// for more than one turn of the others.
#pragma once

#include <cstdint>
#include <mutex>

#include "PluginInterface.h"

enum EndpointKind : int32_t {
    kTCPEndpointKind = 0,
    kTCPListenerKind = 1,
    kUDPEndpointKind = 2,
    kICMPPingKind = 3,
    kADSPEndpointKind = 4,
    kADSPListenerKind = 5,
    kDDPEndpointKind = 6,
    kAppleTalkBrowserKind = 7,
};

constexpr int kEndpointKinds = 8;

struct EventOwner;

struct SocketEvent {
    SocketEvent* next;  // queue: toward the tail; owed list; free list
    bool inUse;
    int32_t kind;
    REALobject object;  // no reference held while queued
    int32_t eventCode;
    int32_t value1;
    int32_t value2;
    int32_t value3;
    REALobject carriedObject;  // one reference owned by the record unless keepCarried
    REALstring carriedString;  // owned by the record
    bool keepCarried;
    // Queue bookkeeping, under gEventQueueLock.
    SocketEvent* prev;       // queue: toward the head
    SocketEvent* ownerNext;  // the owner's queued records, oldest first
    EventOwner* owner;       // null for a record that is only held
    bool pooled;             // one of the pool's records, not an owed one
};

// Owner of an object's events, in its instance data, set up by OpenEventOwner
// before anything is posted and closed by CloseEventOwner before the data
// goes. Its fields past errorEventCode are the queue's, under gEventQueueLock.
struct EventOwner {
    REALobject object;
    int32_t kind;
    // The event that reports an owed event lost for want of memory, with
    // -3211 in value1 and value2 (each class reads its code from one).
    int32_t errorEventCode;
    SocketEvent* firstQueued;
    SocketEvent* lastQueued;
    int32_t queued;
    SocketEvent* firstOwed;
    SocketEvent* lastOwed;
    int32_t owed;
    // In the list of owners taking turns at free records.
    EventOwner* nextWaiting;
    EventOwner* prevWaiting;
    bool waiting;
    // A record set aside for the owner's next AcquireEventFor, and the owed
    // entry that asks for one (at most one at a time).
    SocketEvent* reserved;
    SocketEvent reservation;
    // Stands in for events that could not be owed for want of memory.
    SocketEvent lostForMemory;
};

constexpr int kEventPoolSize = 1024;

// Guards the pool, the queue, every owner's lists and the turns. Never held
// while a handler runs, nor while a host reference is dropped. Lock order: a
// class's own locks (buffer locks, a listener's pool lock) before this one.
extern std::mutex gEventQueueLock;

void OpenEventOwner(EventOwner* owner, REALobject object, EndpointKind kind, int32_t errorEventCode);
// Purges the owner's queued and owed events and gives back its reserved
// record; nothing more may be posted through it.
void CloseEventOwner(EventOwner* owner);

// Queues an event of the owner's, or owes it when no record is free or the
// owner owes others. value1..3, and carriedObject whose reference passes to
// the event (dropped with it unless keepCarried). False only when it could
// not even be owed for want of memory: the carried reference is dropped, and
// an Error(-3211) takes the event's place.
struct EventArgs {
    int32_t eventCode;
    int32_t value1;
    int32_t value2;
    int32_t value3;
    REALobject carriedObject;
    bool keepCarried;
};
bool PostOwnerEvent(EventOwner* owner, const EventArgs& args);
bool PostCodeEvent(EventOwner* owner, int32_t eventCode, int32_t value1);

// A record for an event of the owner's that is posted only with a record in
// hand (an accepted connection, a datagram read), taken in the owner's turn:
// the owner's reserved record, or a free one when the owner owes nothing and
// nobody waits. Null otherwise; with reserve, the owner is then given a turn,
// and the record it brings waits as the owner's reserved one.
SocketEvent* AcquireEventFor(EventOwner* owner, bool reserve);
// Gives back the owner's reserved record and withdraws its turn for one.
void CancelReservation(EventOwner* owner);
// Queues a record from AcquireEventFor, filled by the caller.
void PostEvent(SocketEvent* record);

// A free record, cleared and marked in use, for a caller that only holds it
// (tests filling the pool); null when all are taken or owners wait for them.
SocketEvent* AcquireEvent();
// Drops what the record carries and frees it: to the owner whose turn it is,
// or to the pool. Takes gEventQueueLock itself.
void ReleaseEvent(SocketEvent* record);
// Removes the owner's queued and owed events and gives back its reserved
// record; the owner stays open.
void PurgeEvents(EventOwner* owner);

// Events of the owner queued or owed.
int PendingEventCount(EventOwner* owner);

// The class dispatchers TSPoll hands each record to, by its kind; a null
// entry raises nothing. Subsystems set theirs at registration; tests may
// replace one to watch what the queue hands over.
using KindDispatcher = void (*)(SocketEvent* record);
void SetKindDispatcher(int32_t kind, KindDispatcher dispatcher);
KindDispatcher GetKindDispatcher(int32_t kind);

// TSPoll's periodic work after the event it raised, in the order added.
using PollStep = void (*)();
void AddPollStep(PollStep step);

void DispatchEvent(SocketEvent* record);

// The global method "TSPoll".
void TSPoll();

// Registration step: fills the pool and readies the queue.
void PreallocateEventPool();

// Records queued now, without the lock: a Write asks it to learn whether
// the script's thread has more to handle.
int QueuedEventCount();
// For tests and diagnostics: records in use (queued, being dispatched, held
// or reserved), events owed, and records free.
int EventsInUse();
int OwedEventCount();
// Records free now: a poller that would take many may leave some for others.
int FreeEventCount();
