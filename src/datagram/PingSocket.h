// The one ICMP socket that every pinger sends on and reads from.
//
// A raw ICMP socket receives every ICMP message that reaches the machine,
// so with a socket per pinger each reply would be read once per pinger, and
// with many pingers their buffers overflow and replies are lost. One socket
// reads each message once; a reply goes to the pinger whose identifier it
// carries. An I/O thread watches the socket and marks it readable at
// FD_READ; everything else here runs on the script's thread.
#pragma once

#include <cstdint>

#include "platform/WinSock2.h"

struct ICMPPingData;

// One more pinger uses the socket; the first opens and binds it,
// non-blocking. 0, with the Windows Sockets error in *error, when it cannot
// be had.
win32::SOCKET AcquirePingSocket(int* error);
// One pinger less; the last closes the socket.
void ReleasePingSocket();
win32::SOCKET PingSocketHandle();  // 0 while no pinger holds it

// True while a reply may wait: an I/O thread saw FD_READ since the last
// read began, the socket is new, a read stopped short, or no thread watches
// the socket (then always).
bool PingSocketReadable();
// A read begins: the mark goes before the first receive, so a reply that
// comes after the receive that finds the socket empty marks it again.
void ClearPingSocketReadable();
// A read stopped before the socket was empty: the next poll reads on.
void MarkPingSocketReadable();

// Replies carrying these 16 bits of identifier are the pinger's. A pinger
// gives its claim up before it goes.
void ClaimPingIdentifier(uint16_t identifier, ICMPPingData* owner);
void ReleasePingIdentifier(uint16_t identifier, const ICMPPingData* owner);
ICMPPingData* PingIdentifierOwner(uint16_t identifier);  // null for none
