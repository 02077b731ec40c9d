// The networking of a UDPEndpoint: its socket, sending, receiving and the
// socket options. Every Windows Sockets call of UDP is here.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "datagram/UDPEndpoint.h"

// Opens and binds a new socket on localPort (closing an open one first);
// reports what fails.
bool OpenUDPSocket(UDPEndpointData* data);
// Back to closed; queued events stay.
void CloseUDPSocket(UDPEndpointData* data);
// For the destructor: the socket goes, without the orderly steps of Close.
void DiscardUDPSocket(UDPEndpointData* data);

// The Write method.
void SendDatagram(UDPEndpointData* data, REALobject datagram);

// One recvfrom into fetchBuffer; on success the datagram is held. False when
// nothing was there (*drained) or the receive failed (a failure that is not
// one of the quiet ones is reported).
bool ReadDatagram(UDPEndpointData* data, bool* drained);

// The destructor's last step: the I/O thread's event object goes.
void ReleaseUDPEngine(UDPEndpointData* data);

bool JoinGroup(UDPEndpointData* data, REALstring group);
void LeaveGroup(UDPEndpointData* data, REALstring group);

int32_t GetMulticastTTL(const UDPEndpointData* data);
void SetMulticastTTL(UDPEndpointData* data, int32_t ttl);
bool GetMulticastLoopback(const UDPEndpointData* data);
void SetMulticastLoopback(UDPEndpointData* data, bool on);
void ApplyDontRoute(UDPEndpointData* data);
