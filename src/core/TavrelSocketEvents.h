// The one queue through which every queued event reaches the script's thread.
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

struct SocketEvent {
    SocketEvent* next;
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
};

constexpr int kEventPoolSize = 1024;

// Guards the pool's inUse marks, the links and the head. Never held while a
// handler runs.
extern std::mutex gEventQueueLock;

// A free record, cleared and marked in use; null when all are taken. A caller
// that gets null posts nothing and must drop whatever the record would have
// carried itself.
SocketEvent* AcquireEvent();
void PostEvent(SocketEvent* record);
// Posts an event that carries at most one value; false, with nothing posted,
// when no record is free.
bool PostCodeEvent(EndpointKind kind, REALobject object, int32_t eventCode, int32_t value1);
// Drops what the record carries and frees it; takes gEventQueueLock itself
// and drops the references after letting it go.
void ReleaseEvent(SocketEvent* record);
void PurgeEvents(REALobject object);
void DispatchEvent(SocketEvent* record);

// The global method "TSPoll".
void TSPoll();

// Registration step: fills the pool and readies the queue.
void PreallocateEventPool();

// For tests and diagnostics: records queued now, and records in use.
int QueuedEventCount();
int EventsInUse();

// Records free now: a poller that would take many may leave some for others.
int FreeEventCount();
