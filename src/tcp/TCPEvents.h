// Posting the events of TCPEndpoint and TCPListener, and raising the few that
// are raised at once. The engines and the class modules call in; nothing here
// calls back into either, so dependencies run one way.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

// Endpoint events. A post that finds every record taken is owed and made once
// a record is free again (TSPoll retries), in the order Connected, Error,
// DataAvailable, SendComplete, Disconnected; later posts of the endpoint wait
// behind what is owed. Several owed errors become one, with the latest code.
void PostConnected(TCPEndpointData* data);
void PostDataAvailable(TCPEndpointData* data);
void PostSendComplete(TCPEndpointData* data);
void PostDisconnected(TCPEndpointData* data);
void PostEndpointError(TCPEndpointData* data, int32_t code);

// TSPoll's step after it let go of the record it raised: posts what is owed
// while records are free.
void RetryOwedEvents();

// Raises Disconnected at once, on the caller's thread.
void RaiseDisconnected(TCPEndpointData* data);

// Script's thread: an error posted on the worker reaches LastErrorCode here,
// since the host reads that field without the plugin. Every entry of the
// script's thread after which a script may look at the code calls it.
void TakeWorkerError(TCPEndpointData* data);

// Discards the endpoint's queued and owed events.
void ForgetEndpointEvents(TCPEndpointData* data);

// The calling thread is an endpoint's worker: errors it posts wait for the
// script's thread to reach LastErrorCode.
// Held for as long as a pooled thread serves an endpoint.
class EndpointWorkerMark {
public:
    EndpointWorkerMark();
    ~EndpointWorkerMark();
    EndpointWorkerMark(const EndpointWorkerMark&) = delete;
    EndpointWorkerMark& operator=(const EndpointWorkerMark&) = delete;
};
bool OnEndpointWorker();

// Listener events. record: taken from the pool beforehand, so that a
// connection is accepted only when its event can be queued.
void PostNewConnection(TCPListenerData* data, REALobject request, SocketEvent* record);
// Script's thread only: LastErrorCode is set at once. With no record free the
// event is dropped; the code stays readable.
void PostListenerError(TCPListenerData* data, int32_t code);
