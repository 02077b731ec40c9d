// Every Windows Sockets call of the pinger: its socket, the request sent and
// the replies read.
#pragma once

#include "datagram/ICMPPing.h"

// Joins the ICMP socket that all pingers share (datagram/PingSocket.h);
// false after queuing the Error.
bool OpenPingerSocket(ICMPPingData* data);
// Replies with the pinger's identifier go to it from now on.
void ClaimPingerReplies(ICMPPingData* data);
// Gives up the pinger's claim and its share of the socket.
void ClosePingerSocket(ICMPPingData* data);

// Sends request `sequence` to targetAddress; a failure queues Error and
// Complete and ends the run.
void SendEchoRequest(ICMPPingData* data, int64_t sequence);

// True once a request went out that ReceiveEchoReplies has not looked for
// since.
bool RepliesMayWait();
// True when the shared socket may hold a datagram: its I/O thread saw one
// come since the last read, or no thread watches it.
bool RepliesReadable();

// Reads what waits on the shared socket, handing each datagram to `accept`
// (pinger, datagram, length) when the identifier it carries is a running
// pinger's and it comes from that pinger's target; stops when nothing more
// waits, after a bounded number of datagrams, or when a receive fails, which
// is handed to `failed` (Windows Sockets error). Any stop but the first
// leaves the socket readable for the next poll.
void ReceiveEchoReplies(void (*accept)(ICMPPingData*, const uint8_t*, int), void (*failed)(int error));
