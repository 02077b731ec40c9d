// The connection engine of a TCPEndpoint: its socket, its worker thread, and
// the moving of bytes between the socket and the two buffers. Every Windows
// Sockets call an endpoint makes is here.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "tcp/TCPEndpoint.h"

// The worker's wait while a send is to be tried again; otherwise it sleeps
// until something sets its event.
inline constexpr uint32_t kWorkerWaitTimeout = 10;  // milliseconds

void InitEndpointEngine(TCPEndpointData* data);
void DestroyEndpointEngine(TCPEndpointData* data);

// True when connected or under way.
bool ConnectEndpoint(TCPEndpointData* data);
bool AcceptRequest(TCPEndpointData* data, REALobject request);
void CloseEndpoint(TCPEndpointData* data);

// One receive into the input buffer's free space.
void ReceiveData(TCPEndpointData* data);
// Hands the output buffer to the socket for as long as it takes bytes.
void SendData(TCPEndpointData* data);

void StopWorker(TCPEndpointData* data);
