// The connection engine of a TCPEndpoint: its socket, as an I/O thread
// serves it (engine/IoSocket.h), and the moving of bytes between the socket and the two buffers. Every Windows
// Sockets call an endpoint makes is here.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "tcp/TCPEndpoint.h"

// Between looks of the I/O thread while a send is to be tried again;
// otherwise only the socket's completions and the script's thread's wakes
// bring it to the endpoint.
inline constexpr uint32_t kRetryLookMs = 10;

void InitEndpointEngine(TCPEndpointData* data);
void DestroyEndpointEngine(TCPEndpointData* data);

// True when connected or under way.
bool ConnectEndpoint(TCPEndpointData* data);
bool AcceptRequest(TCPEndpointData* data, REALobject request);
void CloseEndpoint(TCPEndpointData* data);

// One receive into the input buffer's free space.
void ReceiveData(TCPEndpointData* data);
// Under inputLock, after a read consumed bytes: whether ReceiveData must follow.
// Only when bytes may wait in the socket that no FD_READ will announce: a
// full buffer held them back, memory ran out, the peer closed (no FD_READ
// announces its end), an encrypted endpoint (its I/O thread is woken).
// Otherwise the read does what a receive that found nothing would: an
// emptied buffer gives its memory back.
bool ReadMustReceiveLocked(TCPEndpointData* data);
// After a Write: hands the output buffer to the socket for as long as it
// takes bytes, now or (the script's thread being busy) on the I/O thread.
void SendData(TCPEndpointData* data);
// Sends now what a Write left for the I/O thread: on the script's thread
// before whatever would see the output buffer differ from a send at once,
// and on the I/O thread when it is woken for it.
void SendDeferredOutput(TCPEndpointData* data);

// The I/O thread no longer serves the socket once it returns.
void StopServing(TCPEndpointData* data);
