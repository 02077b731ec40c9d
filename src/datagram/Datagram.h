// The datagram classes (Datagram, UDPDatagram, DDPDatagram) and the pool of
// pre-created UDPDatagram objects that the UDP receive step draws from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"

extern ClassDefinition gDatagramClass;
extern ClassDefinition gUDPDatagramClass;
extern ClassDefinition gDDPDatagramClass;

// Registers Datagram, UDPDatagram, DDPDatagram, then the four pool-size
// global methods, in that order.
void RegisterDatagramClasses();

// Called at the end of every TSPoll and by the UDPEndpoint constructor.
void RefillUDPDatagramPool();
// Called when the last UDPEndpoint is destroyed.
void ReleaseUDPDatagramPool();
