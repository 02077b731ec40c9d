#include "tcp/TCPEvents.h"

#include <atomic>
#include <mutex>

#include "core/EntryPoint.h"

namespace {

thread_local bool tOnEndpointWorker = false;

// Owed events of an endpoint, in the order they are made good.
constexpr uint32_t kOwedConnected = 0x1;
constexpr uint32_t kOwedError = 0x2;
constexpr uint32_t kOwedDataAvailable = 0x4;
constexpr uint32_t kOwedSendComplete = 0x8;
constexpr uint32_t kOwedDisconnected = 0x10;

// Endpoints owing events, linked through owedNext. Lock order: a buffer lock,
// then gOwedLock, then the event queue's lock.
std::mutex gOwedLock;
TCPEndpointData* gOwing = nullptr;
std::atomic<int> gOwingCount{0};

uint32_t OwedBitOf(int32_t eventCode) {
    switch (eventCode) {
        case kTCPConnectedEvent: return kOwedConnected;
        case kTCPErrorEvent: return kOwedError;
        case kTCPDataAvailableEvent: return kOwedDataAvailable;
        case kTCPSendCompleteEvent: return kOwedSendComplete;
        default: return kOwedDisconnected;
    }
}

// Under gOwedLock.
void List(TCPEndpointData* data) {
    if (data->owedListed) return;
    data->owedListed = true;
    data->owedNext = gOwing;
    gOwing = data;
    gOwingCount.fetch_add(1);
}

void Unlist(TCPEndpointData* data) {
    if (!data->owedListed) return;
    for (TCPEndpointData** link = &gOwing; *link; link = &(*link)->owedNext) {
        if (*link != data) continue;
        *link = data->owedNext;
        break;
    }
    data->owedNext = nullptr;
    data->owedListed = false;
    gOwingCount.fetch_sub(1);
}

void Owe(TCPEndpointData* data, int32_t eventCode, int32_t value1) {
    if (eventCode == kTCPErrorEvent) data->owedErrorCode = value1;
    if (eventCode == kTCPDisconnectedEvent) data->owedConnection = static_cast<uint32_t>(value1);
    std::lock_guard<std::mutex> guard(gOwedLock);
    data->owed.fetch_or(OwedBitOf(eventCode));
    List(data);
}

bool TryPost(TCPEndpointData* data, int32_t eventCode, int32_t value1) {
    return PostCodeEvent(kTCPEndpointKind, data->hostObject, eventCode, value1);
}

// Queues the event, or owes it when no record is free or the endpoint already
// owes others (which go first).
void Post(TCPEndpointData* data, int32_t eventCode, int32_t value1 = 0) {
    if (data->owed.load() == 0 && TryPost(data, eventCode, value1)) return;
    Owe(data, eventCode, value1);
}

// Under gOwedLock. False when the pool ran out before all was posted.
bool PayOwed(TCPEndpointData* data) {
    static constexpr struct {
        uint32_t bit;
        int32_t eventCode;
    } kOrder[] = {
        {kOwedConnected, kTCPConnectedEvent},         {kOwedError, kTCPErrorEvent},
        {kOwedDataAvailable, kTCPDataAvailableEvent}, {kOwedSendComplete, kTCPSendCompleteEvent},
        {kOwedDisconnected, kTCPDisconnectedEvent},
    };
    for (const auto& owed : kOrder) {
        if (!(data->owed.load() & owed.bit)) continue;
        int32_t value1 = 0;
        if (owed.eventCode == kTCPErrorEvent) value1 = data->owedErrorCode.load();
        if (owed.eventCode == kTCPDisconnectedEvent) value1 = static_cast<int32_t>(data->owedConnection.load());
        if (!TryPost(data, owed.eventCode, value1)) return false;
        data->owed.fetch_and(~owed.bit);
    }
    return true;
}

bool Destroying(const TCPEndpointData* data) { return (data->state.load() & kDestroying) != 0; }

// Posts once per pending bit: the bit stays set while the event is queued or owed.
void PostOnce(TCPEndpointData* data, uint32_t pendingBit, int32_t eventCode) {
    if (data->state.fetch_or(pendingBit) & pendingBit) return;
    Post(data, eventCode);
}

constexpr int64_t kWorkerErrorHeld = int64_t{1} << 32;

}  // namespace

// Every TSPoll comes here: with nothing owed it does not take the lock.
void RetryOwedEvents() {
    if (gOwingCount.load() == 0) return;
    std::lock_guard<std::mutex> guard(gOwedLock);
    TCPEndpointData* data = gOwing;
    while (data) {
        TCPEndpointData* next = data->owedNext;
        if (!PayOwed(data)) return;  // the pool is taken again
        if (data->owed.load() == 0) Unlist(data);
        data = next;
    }
}

void PostConnected(TCPEndpointData* data) {
    if (Destroying(data)) return;
    Post(data, kTCPConnectedEvent);
}

void PostDataAvailable(TCPEndpointData* data) { PostOnce(data, kDataAvailablePending, kTCPDataAvailableEvent); }

void PostSendComplete(TCPEndpointData* data) {
    if (Destroying(data)) return;
    PostOnce(data, kSendCompletePending, kTCPSendCompleteEvent);
}

void PostDisconnected(TCPEndpointData* data) {
    if (Destroying(data)) return;
    Post(data, kTCPDisconnectedEvent, static_cast<int32_t>(data->connection.load()));
}

void PostEndpointError(TCPEndpointData* data, int32_t code) {
    if (Destroying(data)) return;
    if (OnEndpointWorker()) {
        data->workerError.store(kWorkerErrorHeld | static_cast<uint32_t>(code));
    } else {
        // Newer than any error the worker left for this thread.
        data->workerError.store(0);
        data->lastErrorCode = code;
    }
    Post(data, kTCPErrorEvent, code);
}

void RaiseDisconnected(TCPEndpointData* data) { RaiseEvent(data->onDisconnected, data->hostObject); }

void TakeWorkerError(TCPEndpointData* data) {
    int64_t held = data->workerError.exchange(0);
    if (held & kWorkerErrorHeld) data->lastErrorCode = static_cast<int32_t>(static_cast<uint32_t>(held));
}

void ForgetEndpointEvents(TCPEndpointData* data) {
    {
        std::lock_guard<std::mutex> guard(gOwedLock);
        data->owed.store(0);
        Unlist(data);
    }
    PurgeEvents(data->hostObject);
}

EndpointWorkerMark::EndpointWorkerMark() { tOnEndpointWorker = true; }

EndpointWorkerMark::~EndpointWorkerMark() { tOnEndpointWorker = false; }

bool OnEndpointWorker() { return tOnEndpointWorker; }

void PostNewConnection(TCPListenerData* data, REALobject request, SocketEvent* record) {
    record->kind = kTCPListenerKind;
    record->object = data->hostObject;
    record->eventCode = kNewConnectionEvent;
    record->carriedObject = request;
    record->keepCarried = true;  // the pool keeps its reference
    PostEvent(record);
}

void PostListenerError(TCPListenerData* data, int32_t code) {
    data->lastErrorCode = code;
    PostCodeEvent(kTCPListenerKind, data->hostObject, kListenerErrorEvent, code);
}
