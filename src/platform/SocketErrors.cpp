/*
 * Translates the local system's error numbers into Windows Sockets ones. Errno values are looked
 * up in a constant table, resolver results in a switch that hands EAI_SYSTEM over to the errno
 * lookup. Both answer every input, with a general error for a number they do not know, and share
 * no changeable state.
 */
#include "platform/SocketErrors.h"
#include "platform/LinuxNet.h"
#include "platform/WinSock2.h"

namespace win32::detail {
namespace {

struct ErrorPair {
    int local;
    int windows;
};

// Several local errors may share one Windows error, as EACCES and EPERM do, so the table cannot be
// read backwards. EAGAIN also covers EWOULDBLOCK, which is the same number on Linux.
constexpr ErrorPair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {EPROTO, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

// Meant for failures only: 0 is not in the table and would come back as WSAEINVAL.
int WsaFromErrno(int error) {
    for (const ErrorPair& pair : kErrnoTable)
        if (pair.local == error) return pair.windows;
    return WSAEINVAL;
}

int WsaFromResolver(int error) {
    switch (error) {
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return WSANO_DATA;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        // The real cause is in errno, so call this right after the resolver, before anything else
        // can change it.
        case EAI_SYSTEM: return WsaFromErrno(errno);
        default: return WSANO_RECOVERY;
    }
}

}  // namespace win32::detail
