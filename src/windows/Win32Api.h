// The Windows side of the platform headers: the system's own Windows Sockets,
// registry and multimedia timer, brought into the `win32` namespace that the
// plugin's modules use, with the same names the Linux stand-ins declare.
//
// Windows gives most constants as macros, which cannot be named as
// `win32::FD_READ`: each is read once into a constant, the macro is undone,
// and a constant of the same name takes its place in `win32`.
#pragma once

// Kept as written: winsock2.h must come before windows.h, and the constant
// lists keep their rows.
// clang-format off

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mswsock.h>
#include <mmsystem.h>

// Names of ordinary words that windows.h takes for macros of its own.
#undef GetFreeSpace

// Constants the stand-ins declare, as (type, name).
#define TAVREL_WIN32_CONSTANTS(X)                                                                  \
    X(BOOL, FALSE) X(BOOL, TRUE)                                                                   \
    X(SOCKET, INVALID_SOCKET) X(int, SOCKET_ERROR)                                                 \
    X(int, WSADESCRIPTION_LEN) X(int, WSASYS_STATUS_LEN) X(DWORD, WSA_FLAG_OVERLAPPED)              \
    X(int, FD_READ_BIT) X(int, FD_WRITE_BIT) X(int, FD_OOB_BIT) X(int, FD_ACCEPT_BIT)               \
    X(int, FD_CONNECT_BIT) X(int, FD_CLOSE_BIT) X(int, FD_MAX_EVENTS)                               \
    X(LONG, FD_READ) X(LONG, FD_WRITE) X(LONG, FD_OOB) X(LONG, FD_ACCEPT) X(LONG, FD_CONNECT)       \
    X(LONG, FD_CLOSE) X(LONG, FD_ALL_EVENTS)                                                       \
    X(DWORD, WSA_MAXIMUM_WAIT_EVENTS) X(DWORD, WSA_WAIT_EVENT_0) X(DWORD, WSA_WAIT_IO_COMPLETION)   \
    X(DWORD, WSA_WAIT_TIMEOUT) X(DWORD, WSA_WAIT_FAILED) X(DWORD, WSA_INFINITE)                     \
    X(int, AF_UNSPEC) X(int, AF_INET) X(int, PF_INET)                                              \
    X(int, SOCK_STREAM) X(int, SOCK_DGRAM) X(int, SOCK_RAW)                                        \
    X(int, IPPROTO_IP) X(int, IPPROTO_ICMP) X(int, IPPROTO_TCP) X(int, IPPROTO_UDP)                 \
    X(u_long, INADDR_ANY) X(u_long, INADDR_LOOPBACK) X(u_long, INADDR_BROADCAST)                    \
    X(u_long, INADDR_NONE)                                                                         \
    X(int, SD_RECEIVE) X(int, SD_SEND) X(int, SD_BOTH) X(int, MSG_OOB) X(int, MSG_PEEK)             \
    X(int, SOMAXCONN)                                                                              \
    X(int, SOL_SOCKET) X(int, SO_DEBUG) X(int, SO_ACCEPTCONN) X(int, SO_REUSEADDR)                  \
    X(int, SO_KEEPALIVE) X(int, SO_DONTROUTE) X(int, SO_BROADCAST) X(int, SO_OOBINLINE)             \
    X(int, SO_SNDBUF) X(int, SO_RCVBUF) X(int, SO_ERROR) X(int, SO_TYPE)                           \
    X(int, IP_TOS) X(int, IP_TTL) X(int, IP_MULTICAST_IF) X(int, IP_MULTICAST_TTL)                  \
    X(int, IP_MULTICAST_LOOP) X(int, IP_ADD_MEMBERSHIP) X(int, IP_DROP_MEMBERSHIP)                  \
    X(int, TCP_NODELAY)                                                                            \
    X(LONG, FIONREAD) X(LONG, FIONBIO)                                                             \
    X(int, WSA_INVALID_HANDLE) X(int, WSA_NOT_ENOUGH_MEMORY) X(int, WSA_INVALID_PARAMETER)          \
    X(int, WSABASEERR) X(int, WSAEINTR) X(int, WSAEBADF) X(int, WSAEACCES) X(int, WSAEFAULT)        \
    X(int, WSAEINVAL) X(int, WSAEMFILE) X(int, WSAEWOULDBLOCK) X(int, WSAEINPROGRESS)               \
    X(int, WSAEALREADY) X(int, WSAENOTSOCK) X(int, WSAEDESTADDRREQ) X(int, WSAEMSGSIZE)             \
    X(int, WSAEPROTOTYPE) X(int, WSAENOPROTOOPT) X(int, WSAEPROTONOSUPPORT)                         \
    X(int, WSAESOCKTNOSUPPORT) X(int, WSAEOPNOTSUPP) X(int, WSAEPFNOSUPPORT)                        \
    X(int, WSAEAFNOSUPPORT) X(int, WSAEADDRINUSE) X(int, WSAEADDRNOTAVAIL) X(int, WSAENETDOWN)      \
    X(int, WSAENETUNREACH) X(int, WSAENETRESET) X(int, WSAECONNABORTED) X(int, WSAECONNRESET)       \
    X(int, WSAENOBUFS) X(int, WSAEISCONN) X(int, WSAENOTCONN) X(int, WSAESHUTDOWN)                  \
    X(int, WSAETOOMANYREFS) X(int, WSAETIMEDOUT) X(int, WSAECONNREFUSED) X(int, WSAELOOP)           \
    X(int, WSAENAMETOOLONG) X(int, WSAEHOSTDOWN) X(int, WSAEHOSTUNREACH) X(int, WSASYSNOTREADY)     \
    X(int, WSAVERNOTSUPPORTED) X(int, WSANOTINITIALISED) X(int, WSAEDISCON)                         \
    X(int, WSAHOST_NOT_FOUND) X(int, WSATRY_AGAIN) X(int, WSANO_RECOVERY) X(int, WSANO_DATA)        \
    X(DWORD, REG_NONE) X(DWORD, REG_SZ) X(DWORD, REG_BINARY) X(DWORD, REG_DWORD)                    \
    X(DWORD, REG_MULTI_SZ)                                                                         \
    X(REGSAM, KEY_QUERY_VALUE) X(REGSAM, KEY_ENUMERATE_SUB_KEYS) X(REGSAM, KEY_NOTIFY)              \
    X(REGSAM, KEY_READ)                                                                            \
    X(LONG, ERROR_SUCCESS) X(LONG, ERROR_FILE_NOT_FOUND) X(LONG, ERROR_ACCESS_DENIED)               \
    X(LONG, ERROR_INVALID_HANDLE) X(LONG, ERROR_INVALID_PARAMETER) X(LONG, ERROR_MORE_DATA)         \
    X(LONG, ERROR_NO_MORE_ITEMS)                                                                   \
    X(int, WSA_IO_PENDING) X(int, WSA_IO_INCOMPLETE) X(int, WSA_OPERATION_ABORTED)                  \
    X(DWORD, SIO_GET_EXTENSION_FUNCTION_POINTER) X(int, SO_UPDATE_CONNECT_CONTEXT)

namespace win32_macro_values {
// The `name` beside ## is pasted as written, while the one inside static_cast is expanded first,
// so a single parameter gives both the new identifier and the macro's value. FD_WRITE, for
// instance, becomes FD_WRITE_value, holding 1 << FD_WRITE_BIT, which is 1 << 1 = 2. The cast fixes
// the type the list asks for: FIONBIO is the unsigned 0x8004667E, too large for LONG, and turns
// into a negative number with the same 32 bits, which suits the long that ioctlsocket takes.
#define TAVREL_WIN32_READ(type, name) inline constexpr type name##_value = static_cast<type>(name);
// This has to be expanded while the system's macros still exist, so it stays above the #undef
// block; several of them are defined through others, as FD_READ is through FD_READ_BIT. A macro
// added to the list also needs its own #undef below, or the second expansion of the list would put
// the macro's value where the variable's name belongs and not compile. For a name that the headers
// declare as an enumerator, the #undef does nothing and does no harm.
TAVREL_WIN32_CONSTANTS(TAVREL_WIN32_READ)
#undef TAVREL_WIN32_READ
inline const WSAEVENT WSA_INVALID_EVENT_value = WSA_INVALID_EVENT;
// Kept out of the list because the macro casts an integer to a pointer type, which is not a
// constant expression: constexpr would be refused, so this is a plain inline const.
inline const HKEY HKEY_LOCAL_MACHINE_value = HKEY_LOCAL_MACHINE;
// Also an integer cast to a pointer type, here -1, and so const rather than constexpr for the same
// reason as the registry key above.
inline const HANDLE INVALID_HANDLE_VALUE_value = INVALID_HANDLE_VALUE;
// The macro is a braced list of the GUID's fields, not an expression, so the list's static_cast
// could not take it. It can only initialise an object, as it does here.
inline const GUID WSAID_CONNECTEX_value = WSAID_CONNECTEX;
}  // namespace win32_macro_values

#undef FALSE
#undef TRUE
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef WSADESCRIPTION_LEN
#undef WSASYS_STATUS_LEN
#undef WSA_FLAG_OVERLAPPED
#undef FD_READ_BIT
#undef FD_WRITE_BIT
#undef FD_OOB_BIT
#undef FD_ACCEPT_BIT
#undef FD_CONNECT_BIT
#undef FD_CLOSE_BIT
#undef FD_MAX_EVENTS
#undef FD_READ
#undef FD_WRITE
#undef FD_OOB
#undef FD_ACCEPT
#undef FD_CONNECT
#undef FD_CLOSE
#undef FD_ALL_EVENTS
#undef WSA_MAXIMUM_WAIT_EVENTS
#undef WSA_WAIT_EVENT_0
#undef WSA_WAIT_IO_COMPLETION
#undef WSA_WAIT_TIMEOUT
#undef WSA_WAIT_FAILED
#undef WSA_INFINITE
#undef AF_UNSPEC
#undef AF_INET
#undef PF_INET
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOCK_RAW
#undef IPPROTO_IP
#undef IPPROTO_ICMP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_BROADCAST
#undef INADDR_NONE
#undef SD_RECEIVE
#undef SD_SEND
#undef SD_BOTH
#undef SOMAXCONN
#undef MSG_OOB
#undef MSG_PEEK
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef SO_TYPE
#undef IP_TOS
#undef IP_TTL
#undef IP_MULTICAST_IF
#undef IP_MULTICAST_TTL
#undef IP_MULTICAST_LOOP
#undef IP_ADD_MEMBERSHIP
#undef IP_DROP_MEMBERSHIP
#undef TCP_NODELAY
#undef FIONREAD
#undef FIONBIO
#undef WSA_INVALID_HANDLE
#undef WSA_NOT_ENOUGH_MEMORY
#undef WSA_INVALID_PARAMETER
#undef WSABASEERR
#undef WSAEINTR
#undef WSAEBADF
#undef WSAEACCES
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAEMFILE
#undef WSAEWOULDBLOCK
#undef WSAEINPROGRESS
#undef WSAEALREADY
#undef WSAENOTSOCK
#undef WSAEDESTADDRREQ
#undef WSAEMSGSIZE
#undef WSAEPROTOTYPE
#undef WSAENOPROTOOPT
#undef WSAEPROTONOSUPPORT
#undef WSAESOCKTNOSUPPORT
#undef WSAEOPNOTSUPP
#undef WSAEPFNOSUPPORT
#undef WSAEAFNOSUPPORT
#undef WSAEADDRINUSE
#undef WSAEADDRNOTAVAIL
#undef WSAENETDOWN
#undef WSAENETUNREACH
#undef WSAENETRESET
#undef WSAECONNABORTED
#undef WSAECONNRESET
#undef WSAENOBUFS
#undef WSAEISCONN
#undef WSAENOTCONN
#undef WSAESHUTDOWN
#undef WSAETOOMANYREFS
#undef WSAETIMEDOUT
#undef WSAECONNREFUSED
#undef WSAELOOP
#undef WSAENAMETOOLONG
#undef WSAEHOSTDOWN
#undef WSAEHOSTUNREACH
#undef WSASYSNOTREADY
#undef WSAVERNOTSUPPORTED
#undef WSANOTINITIALISED
#undef WSAEDISCON
#undef WSAHOST_NOT_FOUND
#undef WSATRY_AGAIN
#undef WSANO_RECOVERY
#undef WSANO_DATA
#undef REG_NONE
#undef REG_SZ
#undef REG_BINARY
#undef REG_DWORD
#undef REG_MULTI_SZ
#undef KEY_QUERY_VALUE
#undef KEY_ENUMERATE_SUB_KEYS
#undef KEY_NOTIFY
#undef KEY_READ
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_PARAMETER
#undef ERROR_MORE_DATA
#undef ERROR_NO_MORE_ITEMS
#undef WSA_IO_PENDING
#undef WSA_IO_INCOMPLETE
#undef WSA_OPERATION_ABORTED
#undef SIO_GET_EXTENSION_FUNCTION_POINTER
#undef SO_UPDATE_CONNECT_CONTEXT
#undef INVALID_HANDLE_VALUE
#undef WSAID_CONNECTEX
#undef WSA_INVALID_EVENT
#undef HKEY_LOCAL_MACHINE
#undef WSAEVENT
#undef LPWSAEVENT
#undef MAKEWORD
#undef LOBYTE
#undef HIBYTE

namespace win32 {

// Types.
using ::BOOL;
using ::BYTE;
using ::CHAR;
using ::DWORD;
using ::HANDLE;
using ::INT;
using ::LONG;
using ::LPBYTE;
using ::LPCSTR;
using ::LPDWORD;
using ::LPSTR;
using ::UINT;
using ::ULONG;
using ::WORD;

using ::u_char;
using ::u_int;
using ::u_long;
using ::u_short;

using ::GROUP;
using ::HOSTENT;
using ::hostent;
using ::in_addr;
using ::IN_ADDR;
using ::ip_mreq;
using ::LPQOS;
using ::LPSOCKADDR;
using ::LPWSABUF;
using ::LPWSADATA;
using ::LPWSANETWORKEVENTS;
using ::LPWSAOVERLAPPED;
using ::LPWSAOVERLAPPED_COMPLETION_ROUTINE;
using ::LPWSAPROTOCOL_INFOA;
using ::QOS;
using ::SOCKADDR;
using ::sockaddr;
using ::SOCKADDR_IN;
using ::sockaddr_in;
using ::SOCKET;
using ::WSABUF;
using ::WSADATA;
using ::WSANETWORKEVENTS;
using ::WSAOVERLAPPED;
using ::WSAPROTOCOL_INFOA;
using WSAEVENT = HANDLE;
using ::GUID;
using ::LPFN_CONNECTEX;
using ::LPOVERLAPPED;
using ::OVERLAPPED;
using ::OVERLAPPED_ENTRY;
using ::ULONG_PTR;
using LPWSAEVENT = WSAEVENT*;

using ::FILETIME;
using ::HKEY;
using ::LSTATUS;
using ::PFILETIME;
using ::PHKEY;
using ::REGSAM;

// Constants.
#define TAVREL_WIN32_DEFINE(type, name) inline constexpr type name = win32_macro_values::name##_value;
// By now the macros are gone, so `name` stays an identifier and declares win32::FD_READ and the
// rest from the saved values. They remain constexpr and can serve as case labels or array sizes,
// though AF_INET and PF_INET are equal and cannot both label one switch. Code that includes this
// header must reach these names through win32, and a Windows header first included after it would
// no longer find macros such as FALSE or ERROR_SUCCESS.
TAVREL_WIN32_CONSTANTS(TAVREL_WIN32_DEFINE)
#undef TAVREL_WIN32_DEFINE
inline const WSAEVENT WSA_INVALID_EVENT = win32_macro_values::WSA_INVALID_EVENT_value;
// This may be initialised at run time, from another variable. Both are inline and stand in this
// order wherever the header is included, so the saved value is set first; a namespace-scope object
// defined after the include can likewise rely on this one. Not being constexpr, it cannot be used
// where a constant expression is required.
inline const HKEY HKEY_LOCAL_MACHINE = win32_macro_values::HKEY_LOCAL_MACHINE_value;
// Not the same as null, and the calls exported below differ in which one they use:
// CreateIoCompletionPort takes this value in place of a file handle to make a port tied to no
// file, yet reports failure by returning null. Check its result against null, not against this
// constant.
inline const HANDLE INVALID_HANDLE_VALUE = win32_macro_values::INVALID_HANDLE_VALUE_value;
// WSAIoctl takes this GUID as its input, with SIO_GET_EXTENSION_FUNCTION_POINTER, to look up the
// function that LPFN_CONNECTEX points to. Its input parameter is a pointer to non-const, so a
// caller has to cast the const away or pass a copy.
inline const GUID WSAID_CONNECTEX = win32_macro_values::WSAID_CONNECTEX_value;

// Both bytes are promoted to int before the shift, so the high one is not lost: MAKEWORD(2, 1) is
// 2 | 0x100 = 0x0102, the form in which WSAStartup expects version 2.1, major number in the low
// byte. An argument above 255 is cut to its low eight bits on the way in. The name can be declared
// here only because the macro of that name was undone above.
constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }
// LOBYTE(0x0102) is 0x02, the first argument of the MAKEWORD that built it. A wider argument is
// first cut to 16 bits by the parameter's type, so the upper half of a DWORD has no effect.
constexpr BYTE LOBYTE(WORD w) { return static_cast<BYTE>(w & 0xFF); }
// No mask is needed: WORD is unsigned and 16 bits wide, so the shift leaves at most 0xFF.
// HIBYTE(0x0102) is 0x01, and for a DWORD such as 0x12345678 only 0x5678 arrives, giving 0x56.
// MAKEWORD(LOBYTE(w), HIBYTE(w)) gives w back.
constexpr BYTE HIBYTE(WORD w) { return static_cast<BYTE>(w >> 8); }

// Windows Sockets.
using ::accept;
using ::bind;
using ::closesocket;
using ::connect;
using ::gethostbyaddr;
using ::gethostbyname;
using ::getpeername;
using ::getsockname;
using ::getsockopt;
using ::htonl;
using ::htons;
using ::inet_addr;
using ::inet_ntoa;
using ::ioctlsocket;
using ::listen;
using ::ntohl;
using ::ntohs;
using ::recv;
using ::recvfrom;
using ::send;
using ::sendto;
using ::setsockopt;
using ::shutdown;
using ::socket;
using ::WSACleanup;
using ::WSAGetOverlappedResult;
using ::WSAIoctl;
using ::WSACloseEvent;
using ::WSAConnect;
using ::WSACreateEvent;
using ::WSAEnumNetworkEvents;
using ::WSAEventSelect;
using ::WSAGetLastError;
using ::WSARecv;
using ::WSAResetEvent;
using ::WSASend;
using ::WSASetEvent;
using ::WSASetLastError;
using ::WSASocketA;
using ::WSAStartup;
using ::WSAWaitForMultipleEvents;

// Registry.
using ::RegCloseKey;
using ::RegEnumKeyA;
using ::RegOpenKeyExA;
using ::RegQueryInfoKeyA;
using ::RegQueryValueExA;

// Multimedia timer.
using ::timeGetTime;

// Completion ports.
using ::CancelIoEx;
using ::CloseHandle;
using ::CreateIoCompletionPort;
using ::GetQueuedCompletionStatusEx;
using ::PostQueuedCompletionStatus;

}  // namespace win32

#undef TAVREL_WIN32_CONSTANTS
// clang-format on
