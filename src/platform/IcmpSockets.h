// Internal: raw ICMP sockets as Windows has them, on Linux.
//
// Where the process may open raw sockets, a raw ICMP socket is a Linux raw
// socket; what Linux does differently is hidden here: an ICMP error quoting
// one of our messages leaves a pending error on the socket, which Windows
// never reports, so it is cleared and the call tried again.
//
// Where raw sockets are refused, the same socket call is served by the
// system's unprivileged ICMP echo socket when the system allows it (the
// groups of net.ipv4.ping_group_range). That socket puts its own identifier
// into every echo request and hands over replies without their IPv4 header;
// this module gives the caller what a raw socket would: each reply carries
// the identifier and sequence number of the request it answers, however
// many identifiers the caller sends under (each request goes out numbered by
// the socket, which remembers what it carried; checksums adjusted to match),
// behind an IPv4 header made from what the system reports of the packet
// (addresses, TTL and TOS).
//
// Include after platform/LinuxNet.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "platform/SocketRecord.h"

namespace win32::detail {

// The descriptor for socket(AF_INET, SOCK_RAW, IPPROTO_ICMP): a raw socket,
// or an echo socket (`echo` set) when raw sockets are refused. -1 with errno
// from the raw attempt when neither can be had.
int OpenIcmpDescriptor(bool& echo);
// The record of an echo socket, once it has its handle.
void NoteEchoSocket(const SocketPtr& record);

// recvmsg and sendmsg for SOCK_RAW records, with errno set as those calls do.
ssize_t RawReceive(SocketRecord& record, ::msghdr* msg, int flags);
ssize_t RawSend(SocketRecord& record, const ::msghdr* msg, int flags);

}  // namespace win32::detail
