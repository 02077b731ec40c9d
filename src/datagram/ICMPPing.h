// The host-visible ICMP echo class: runs of echo requests to one target,
// driven from TSPoll.
#pragma once

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"

extern ClassDefinition gICMPPingClass;

// Registration: the pinger list starts empty and the identifier counter at 0.
void CreatePingerList();

// TSPoll's pinger step: sends what is due, times out, reads replies.
void PollPingers();

// Raises the queued event of a record of kind kICMPPingKind.
void DispatchICMPPing(SocketEvent* record);
