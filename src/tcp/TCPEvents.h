// Posting the events of TCPEndpoint and TCPListener, and raising the few that
// are raised at once. The engines and the class modules call in; nothing here
// calls back into either, so dependencies run one way.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

// Endpoint events, queued or owed in the order they happen. An event whose
// dispatch would only call a handler the script does not have is not posted
// (the handlers are looked up once, at construction, before any socket is served).
void PostConnected(TCPEndpointData* data);
void PostDataAvailable(TCPEndpointData* data);
void PostSendComplete(TCPEndpointData* data);
void PostDisconnected(TCPEndpointData* data);
void PostEndpointError(TCPEndpointData* data, int32_t code);

// Raises Disconnected at once, on the caller's thread.
void RaiseDisconnected(TCPEndpointData* data);

// Script's thread: an error posted on an I/O thread reaches LastErrorCode
// here, since the host reads that field without the plugin. Every entry of the
// script's thread after which a script may look at the code calls it.
void TakeWorkerError(TCPEndpointData* data);

// Discards the endpoint's queued and owed events.
void ForgetEndpointEvents(TCPEndpointData* data);

// The calling thread is an I/O thread serving an endpoint: errors it posts
// wait for the script's thread to reach LastErrorCode. Held while it serves.
class EndpointWorkerMark {
public:
    EndpointWorkerMark();
    ~EndpointWorkerMark();
    EndpointWorkerMark(const EndpointWorkerMark&) = delete;
    EndpointWorkerMark& operator=(const EndpointWorkerMark&) = delete;
};
bool OnEndpointWorker();

// Listener events. record: from AcquireEventFor beforehand, so that a
// connection is accepted only when its event can be queued.
void PostNewConnection(TCPListenerData* data, REALobject request, SocketEvent* record);
// Script's thread only: LastErrorCode is set at once.
void PostListenerError(TCPListenerData* data, int32_t code);
