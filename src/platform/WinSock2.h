// Windows Sockets 2, the subset the plugin uses, on top of the local socket layer.
// Names, signatures and numbers are those of Windows; plugin code includes this
// header only (never the POSIX socket headers) and says `using namespace win32;`.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/WinTypes.h"

namespace win32 {

using u_char = std::uint8_t;
using u_short = std::uint16_t;
using u_int = unsigned int;
// The C library declares a 64-bit ::u_long of its own (the other three match it), so
// with `using namespace win32;` an unqualified `u_long` is ambiguous: write
// `win32::u_long` (or DWORD) where the 32-bit Windows type is meant.
using u_long = std::uint32_t;

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

using WSAEVENT = HANDLE;
using LPWSAEVENT = WSAEVENT*;
inline const WSAEVENT WSA_INVALID_EVENT = nullptr;
using GROUP = unsigned int;

// Start-up record; its contents are informational only.
constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

// Addresses. in_addr offers both `s_addr` and the Windows `S_un` views.
union in_addr_parts {
    struct {
        u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
        u_short s_w1, s_w2;
    } S_un_w;
    u_long S_addr;
};
struct in_addr {
    union {
        u_long s_addr;
        in_addr_parts S_un;
    };
};
using IN_ADDR = in_addr;

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};
using SOCKADDR = sockaddr;
using LPSOCKADDR = sockaddr*;

struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
using SOCKADDR_IN = sockaddr_in;

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
using HOSTENT = hostent;

// Buffers and overlapped I/O (overlapped calls complete through a completion
// port only: see the port's section below).
struct WSABUF {
    u_long len;
    char* buf;
};
using LPWSABUF = WSABUF*;

using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = WSAOVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
                                                    DWORD dwFlags);

struct WSAPROTOCOL_INFOA;  // never needed: callers pass null
using LPWSAPROTOCOL_INFOA = WSAPROTOCOL_INFOA*;
struct QOS;  // never needed: callers pass null
using LPQOS = QOS*;

constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;

// Extension functions, fetched with WSAIoctl.
constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr GUID WSAID_CONNECTEX = {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
using LPFN_CONNECTEX = BOOL (*)(SOCKET s, const sockaddr* name, int namelen, void* lpSendBuffer, DWORD dwSendDataLength,
                                LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);

// Network events.
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;
constexpr LONG FD_READ = 1 << FD_READ_BIT;
constexpr LONG FD_WRITE = 1 << FD_WRITE_BIT;
constexpr LONG FD_OOB = 1 << FD_OOB_BIT;
constexpr LONG FD_ACCEPT = 1 << FD_ACCEPT_BIT;
constexpr LONG FD_CONNECT = 1 << FD_CONNECT_BIT;
constexpr LONG FD_CLOSE = 1 << FD_CLOSE_BIT;
constexpr LONG FD_ALL_EVENTS = (1 << FD_MAX_EVENTS) - 1;

struct WSANETWORKEVENTS {
    LONG lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};
using LPWSANETWORKEVENTS = WSANETWORKEVENTS*;

constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;
constexpr DWORD WSA_WAIT_EVENT_0 = 0;
constexpr DWORD WSA_WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WSA_WAIT_TIMEOUT = 258;
constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;

// Families, types, protocols.
constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_ICMP = 1;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;

constexpr u_long INADDR_ANY = 0x00000000;
constexpr u_long INADDR_LOOPBACK = 0x7F000001;
constexpr u_long INADDR_BROADCAST = 0xFFFFFFFF;
constexpr u_long INADDR_NONE = 0xFFFFFFFF;

// listen's backlog: the most the system allows.
#undef SOMAXCONN  // the local one, where a local header came first
constexpr int SOMAXCONN = 0x7FFFFFFF;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;

// Socket options.
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int SO_UPDATE_CONNECT_CONTEXT = 0x7010;
constexpr int IP_TOS = 3;
constexpr int IP_TTL = 4;
constexpr int IP_MULTICAST_IF = 9;
constexpr int IP_MULTICAST_TTL = 10;
constexpr int IP_MULTICAST_LOOP = 11;
constexpr int IP_ADD_MEMBERSHIP = 12;
constexpr int IP_DROP_MEMBERSHIP = 13;
constexpr int TCP_NODELAY = 0x0001;

// SO_LINGER's value: two 16-bit fields, where Linux has two ints.
struct linger {
    u_short l_onoff;
    u_short l_linger;
};

// ioctlsocket commands.
constexpr LONG FIONREAD = static_cast<LONG>(0x4004667Fu);
constexpr LONG FIONBIO = static_cast<LONG>(0x8004667Eu);

// Error numbers.
constexpr int WSA_INVALID_HANDLE = 6;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSA_INVALID_PARAMETER = 87;
constexpr int WSA_OPERATION_ABORTED = 995;
constexpr int WSA_IO_INCOMPLETE = 996;
constexpr int WSA_IO_PENDING = 997;
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Start and errors.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

// Sockets.
SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g, DWORD dwFlags);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS,
               LPQOS lpGQOS);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int ioctlsocket(SOCKET s, LONG cmd, u_long* argp);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

// Data.
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// Event objects and event selection.
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT hEvent);
BOOL WSASetEvent(WSAEVENT hEvent);
BOOL WSAResetEvent(WSAEVENT hEvent);
int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents);
DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout,
                               BOOL fAlertable);
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents);

// Overlapped calls and their extension functions (ConnectEx).
int WSAIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
             DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                            LPDWORD lpdwFlags);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// I/O completion ports (kernel calls on Windows; their errors are read with
// WSAGetLastError here, one value with GetLastError there).
//
// What the stand-in supports: stream sockets associated with one port each, for
// the rest of their lives; overlapped WSARecv and WSASend (flags 0, no
// completion routine) and ConnectEx (no data sent with it). Every overlapped
// call that does not fail at once queues exactly one packet, also when it
// completed at once (there is no skip flag); a call that fails at once queues
// none. Until its packet, Internal reads 0x103 (pending); then 0 or the Windows
// Sockets error, InternalHigh the bytes. A receive of zero bytes completes, its
// bytes left in the socket, once the socket is readable or at its end.
// Receives complete in the order they were posted, and so do sends; several may
// be pending. CancelIoEx and closesocket abort what is pending
// (WSA_OPERATION_ABORTED); a cancelled ConnectEx leaves the socket fit only to
// be closed. WSAGetOverlappedResult answers from the OVERLAPPED alone and does
// not wait (fWait is ignored).
// Not supported: overlapped calls on datagram sockets or on sockets without a
// port (WSAEOPNOTSUPP), event objects in hEvent (never signalled), alertable
// waits, AcceptEx. A socket both event-selected and associated gets both
// services side by side, but an overlapped receive does not re-enable FD_READ.
// The stand-in has no thread of its own: the waiting threads do the I/O, the
// one that finds no packet on the port's epoll, where each socket is registered
// once, edge-triggered.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);
BOOL GetQueuedCompletionStatusEx(HANDLE CompletionPort, OVERLAPPED_ENTRY* lpCompletionPortEntries, ULONG ulCount,
                                 ULONG* ulNumEntriesRemoved, DWORD dwMilliseconds, BOOL fAlertable);
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped);
BOOL CloseHandle(HANDLE hObject);  // a completion port

// Names.
u_long inet_addr(const char* cp);
char* inet_ntoa(in_addr in);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);

// Byte order (the stand-in runs on little-endian machines only).
static_assert(std::endian::native == std::endian::little);
inline u_short htons(u_short v) { return static_cast<u_short>((v >> 8) | (v << 8)); }
inline u_short ntohs(u_short v) { return htons(v); }
inline u_long htonl(u_long v) { return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24); }
inline u_long ntohl(u_long v) { return htonl(v); }

}  // namespace win32
