// The networking of a TCPListener and its requests: the listening socket, as
// a group thread serves it for FD_ACCEPT (engine/IoSocket.h), and the request pool that accepting
// draws on. Every Windows Sockets call of the listener and its requests is here.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/TCPListener.h"

// Between looks of the group thread while connections are left in the
// backlog; otherwise FD_ACCEPT brings it to the listener.
inline constexpr uint32_t kListenerLookMs = 10;

void InitListenerEngine(TCPListenerData* data);
void DestroyListenerEngine(TCPListenerData* data);

bool StartListening(TCPListenerData* data, int32_t port);
void StopListening(TCPListenerData* data);

// The script's thread: accepts the waiting connections into pooled requests
// and queues their NewConnection events, while a request and an event record
// are free; the group thread retries what is left.
void AcceptPending(TCPListenerData* data);
// Clears a request and pools it again (a new one too); a socket the handler
// neither took nor refused is closed, so the peer sees the close.
void ReturnRequest(TCPListenerData* data, REALobject request);
// True while connections may wait in the backlog unoffered.
bool HasPendingAccepts(TCPListenerData* data);
// True once after a drain found every request out.
bool TakeRequestShortage(TCPListenerData* data);

// For the requests themselves.
void CloseRequestSocket(ConnectionRequestData* request);
