#include "tcp/TCPEvents.h"

#include "core/EntryPoint.h"

namespace {

thread_local bool tOnEndpointWorker = false;

void Post(TCPEndpointData* data, int32_t eventCode, int32_t value1 = 0) {
    PostCodeEvent(&data->events, eventCode, value1);
}

bool Destroying(const TCPEndpointData* data) { return (data->state.load() & kDestroying) != 0; }

// Posts once per pending bit: the bit stays set while the event is queued or owed.
void PostOnce(TCPEndpointData* data, uint32_t pendingBit, int32_t eventCode) {
    if (data->state.fetch_or(pendingBit) & pendingBit) return;
    // One lost for want of memory must not keep the next from being posted.
    if (!PostCodeEvent(&data->events, eventCode, 0)) data->state.fetch_and(~pendingBit);
}

constexpr int64_t kWorkerErrorHeld = int64_t{1} << 32;

}  // namespace

void PostConnected(TCPEndpointData* data) {
    if (Destroying(data) || !data->onConnected) return;
    Post(data, kTCPConnectedEvent);
}

void PostDataAvailable(TCPEndpointData* data) {
    if (!data->onDataAvailable) return;  // the bytes wait in the buffer all the same
    PostOnce(data, kDataAvailablePending, kTCPDataAvailableEvent);
}

void PostSendComplete(TCPEndpointData* data) {
    if (Destroying(data) || !data->onSendComplete) return;
    PostOnce(data, kSendCompletePending, kTCPSendCompleteEvent);
}

// Always posted: raising it also lets go of the ended connection's address.
void PostDisconnected(TCPEndpointData* data) {
    if (Destroying(data)) return;
    Post(data, kTCPDisconnectedEvent, static_cast<int32_t>(data->connection.load()));
}

// An error of the worker's is posted even without a handler: raising it is
// what brings its code to LastErrorCode on the script's thread.
void PostEndpointError(TCPEndpointData* data, int32_t code) {
    if (Destroying(data)) return;
    if (OnEndpointWorker()) {
        data->workerError.store(kWorkerErrorHeld | static_cast<uint32_t>(code));
    } else {
        // Newer than any error the worker left for this thread.
        data->workerError.store(0);
        data->lastErrorCode = code;
        if (!data->onError) return;
    }
    Post(data, kTCPErrorEvent, code);
}

void RaiseDisconnected(TCPEndpointData* data) { RaiseEvent(data->onDisconnected, data->hostObject); }

void TakeWorkerError(TCPEndpointData* data) {
    int64_t held = data->workerError.exchange(0);
    if (held & kWorkerErrorHeld) data->lastErrorCode = static_cast<int32_t>(static_cast<uint32_t>(held));
}

void ForgetEndpointEvents(TCPEndpointData* data) { PurgeEvents(&data->events); }

EndpointWorkerMark::EndpointWorkerMark() { tOnEndpointWorker = true; }

EndpointWorkerMark::~EndpointWorkerMark() { tOnEndpointWorker = false; }

bool OnEndpointWorker() { return tOnEndpointWorker; }

void PostNewConnection(TCPListenerData*, REALobject request, SocketEvent* record) {
    record->eventCode = kNewConnectionEvent;
    record->carriedObject = request;
    record->keepCarried = true;  // the pool keeps its reference
    PostEvent(record);
}

void PostListenerError(TCPListenerData* data, int32_t code) {
    data->lastErrorCode = code;
    if (data->onError) PostCodeEvent(&data->events, kListenerErrorEvent, code);
}
