// The host-visible UDP endpoint: its members, its receive step in TSPoll and
// the dispatching of its queued events.
#pragma once

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"

extern ClassDefinition gUDPEndpointClass;

// Registration: the list of live endpoints starts empty.
void CreateUDPEndpointList();

// TSPoll's receive step: every listed endpoint takes what waits on its socket.
void PollUDPEndpoints();

// Raises the queued event of a record of kind kUDPEndpointKind.
void DispatchUDPEndpoint(SocketEvent* record);
