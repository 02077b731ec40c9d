// Internal: the local socket headers for the stand-in's implementation files.
// The local numbers that share a Windows name are kept here under names of their
// own, then the local macros are removed so that WinSock2.h can be included after.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lnx {

constexpr int kAfInet = AF_INET;
constexpr int kSolSocket = SOL_SOCKET;
constexpr int kSoReuseAddr = SO_REUSEADDR;
constexpr int kSoKeepAlive = SO_KEEPALIVE;
constexpr int kSoDontRoute = SO_DONTROUTE;
constexpr int kSoBroadcast = SO_BROADCAST;
constexpr int kSoOobInline = SO_OOBINLINE;
constexpr int kSoLinger = SO_LINGER;
constexpr int kSoSndBuf = SO_SNDBUF;
constexpr int kSoRcvBuf = SO_RCVBUF;
constexpr int kSoError = SO_ERROR;
constexpr int kSoType = SO_TYPE;
constexpr int kSoAcceptConn = SO_ACCEPTCONN;
constexpr int kIpTos = IP_TOS;
constexpr int kIpTtl = IP_TTL;
constexpr int kIpMulticastIf = IP_MULTICAST_IF;
constexpr int kIpMulticastTtl = IP_MULTICAST_TTL;
constexpr int kIpMulticastLoop = IP_MULTICAST_LOOP;
constexpr int kIpAddMembership = IP_ADD_MEMBERSHIP;
constexpr int kIpDropMembership = IP_DROP_MEMBERSHIP;
constexpr int kTcpNoDelay = TCP_NODELAY;
constexpr unsigned long kFionRead = FIONREAD;

}  // namespace lnx

// glibc makes the byte-order helpers macros when optimising.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
#undef AF_INET
#undef AF_UNSPEC
#undef PF_INET
#undef FIONBIO
#undef FIONREAD
#undef INADDR_ANY
#undef INADDR_BROADCAST
#undef INADDR_LOOPBACK
#undef INADDR_NONE
#undef IP_TOS
#undef IP_TTL
#undef IP_MULTICAST_IF
#undef IP_MULTICAST_TTL
#undef IP_MULTICAST_LOOP
#undef IP_ADD_MEMBERSHIP
#undef IP_DROP_MEMBERSHIP
#undef SOL_SOCKET
#undef SOMAXCONN
#undef SO_ACCEPTCONN
#undef SO_BROADCAST
#undef SO_DEBUG
#undef SO_DONTROUTE
#undef SO_ERROR
#undef SO_KEEPALIVE
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_RCVBUF
#undef SO_REUSEADDR
#undef SO_SNDBUF
#undef SO_TYPE
#undef TCP_NODELAY
