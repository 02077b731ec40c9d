// Every Windows Sockets call of the pinger: its socket, the request sent and
// the replies read.
#pragma once

#include "datagram/ICMPPing.h"

// Opens and binds the raw ICMP socket, non-blocking; false after queuing
// the Error (the socket, if made, stays until destruction).
bool OpenPingerSocket(ICMPPingData* data);
void ClosePingerSocket(ICMPPingData* data);

// Sends request `sequence` to targetAddress; a failure queues Error and
// Complete and ends the run.
void SendEchoRequest(ICMPPingData* data, int64_t sequence);

// Reads what waits on the socket, handing each datagram from the target to
// `accept` (datagram, length); stops when nothing more waits, after a
// bounded number of datagrams, or when a receive fails (Error, Complete).
void ReceiveEchoReplies(ICMPPingData* data, void (*accept)(ICMPPingData*, const uint8_t*, int));
