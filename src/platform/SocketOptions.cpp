// Socket options and ioctlsocket, with Windows levels and numbers translated.
#include "platform/LinuxNet.h"

#include <cstring>

#include "platform/EventSelect.h"
#include "platform/SocketErrors.h"
#include "platform/SocketRecord.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

// The kind decides how a value is converted between the two systems. Setting is allowed for kInt,
// kBytes and kLinger only; the other three can just be read.
enum class Kind {
    kInt,       // a 4-byte integer or boolean
    kBytes,     // passed through as it is (the IP-level options share their layouts)
    kReadOnly,  // a 4-byte integer, get only
    kType,      // SO_TYPE: the Windows socket type
    kError,     // SO_ERROR: a Windows Sockets error number
    kLinger,    // SO_LINGER: Windows' struct linger of two u_shorts
};

struct Option {
    int windowsLevel;
    int windowsName;
    int level;
    int name;
    Kind kind;
};

// FindOption scans these rows in order and matches on the Windows level and name, while the calls
// to the system use the Linux pair. An option without a row is refused before any system call.
constexpr Option kOptions[] = {
    {SOL_SOCKET, SO_REUSEADDR, lnx::kSolSocket, lnx::kSoReuseAddr, Kind::kInt},
    {SOL_SOCKET, SO_KEEPALIVE, lnx::kSolSocket, lnx::kSoKeepAlive, Kind::kInt},
    {SOL_SOCKET, SO_DONTROUTE, lnx::kSolSocket, lnx::kSoDontRoute, Kind::kInt},
    {SOL_SOCKET, SO_BROADCAST, lnx::kSolSocket, lnx::kSoBroadcast, Kind::kInt},
    {SOL_SOCKET, SO_LINGER, lnx::kSolSocket, lnx::kSoLinger, Kind::kLinger},
    {SOL_SOCKET, SO_OOBINLINE, lnx::kSolSocket, lnx::kSoOobInline, Kind::kInt},
    {SOL_SOCKET, SO_SNDBUF, lnx::kSolSocket, lnx::kSoSndBuf, Kind::kInt},
    {SOL_SOCKET, SO_RCVBUF, lnx::kSolSocket, lnx::kSoRcvBuf, Kind::kInt},
    {SOL_SOCKET, SO_ACCEPTCONN, lnx::kSolSocket, lnx::kSoAcceptConn, Kind::kReadOnly},
    {SOL_SOCKET, SO_TYPE, lnx::kSolSocket, lnx::kSoType, Kind::kType},
    {SOL_SOCKET, SO_ERROR, lnx::kSolSocket, lnx::kSoError, Kind::kError},
    {IPPROTO_IP, IP_TOS, ::IPPROTO_IP, lnx::kIpTos, Kind::kBytes},
    {IPPROTO_IP, IP_TTL, ::IPPROTO_IP, lnx::kIpTtl, Kind::kBytes},
    {IPPROTO_IP, IP_MULTICAST_IF, ::IPPROTO_IP, lnx::kIpMulticastIf, Kind::kBytes},
    {IPPROTO_IP, IP_MULTICAST_TTL, ::IPPROTO_IP, lnx::kIpMulticastTtl, Kind::kBytes},
    {IPPROTO_IP, IP_MULTICAST_LOOP, ::IPPROTO_IP, lnx::kIpMulticastLoop, Kind::kBytes},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, ::IPPROTO_IP, lnx::kIpAddMembership, Kind::kBytes},
    {IPPROTO_IP, IP_DROP_MEMBERSHIP, ::IPPROTO_IP, lnx::kIpDropMembership, Kind::kBytes},
    {IPPROTO_TCP, TCP_NODELAY, ::IPPROTO_TCP, lnx::kTcpNoDelay, Kind::kInt},
};

// The option, or null with the thread's error set (an unknown level is WSAEINVAL).
const Option* FindOption(int level, int name) {
    // Tells the two failures apart: IPPROTO_TCP with a name other than TCP_NODELAY matches a level
    // and gives WSAENOPROTOOPT, while a level found in no row gives WSAEINVAL.
    bool knownLevel = false;
    for (const Option& option : kOptions) {
        if (option.windowsLevel != level) continue;
        knownLevel = true;
        if (option.windowsName == name) return &option;
    }
    return Fail(knownLevel ? WSAENOPROTOOPT : WSAEINVAL, static_cast<const Option*>(nullptr));
}

// An integer option given in 1 to 4 bytes, as Windows accepts for its booleans.
int IntegerValue(const char* optval, int optlen) {
    // Bytes past the fourth are ignored. The copy goes through memcpy because a char pointer need
    // not be aligned for an int.
    if (optlen >= 4) {
        int value = 0;
        std::memcpy(&value, optval, sizeof value);
        return value;
    }
    // Builds the value with the lowest byte first, starting from the last one: bytes 01 02 give 2,
    // then (2 << 8) | 1 = 513. The unsigned char cast keeps a byte such as FF from spreading its
    // sign over the upper bits.
    unsigned value = 0;
    for (int i = optlen - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(optval[i]);
    return static_cast<int>(value);
}

// SO_ERROR answers the error once. Taking it from the system must not hide a
// reset from the connection: FD_CLOSE and later calls still report it.
int TakeError(SocketRecord& r, int& value) {
    std::lock_guard lock(r.mutex);
    Settle(r);
    // A pending error is already a Windows number, so it goes out untranslated. It is cleared
    // here, and the system is not asked in the same call.
    if (r.pendingError != 0) {
        value = r.pendingError;
        r.pendingError = 0;
        return 0;
    }
    int local = 0;
    socklen_t length = sizeof local;
    // Reading SO_ERROR also clears it in the system, so from here on `local` holds the only copy
    // of the error.
    if (::getsockopt(r.fd, lnx::kSolSocket, lnx::kSoError, &local, &length) != 0) return WsaFromErrno(errno);
    value = local != 0 ? WsaFromErrno(local) : 0;
    // Only a connected stream has a connection to lose. The loss is noted with the Linux number,
    // not the translated one, and under the lock taken above, which guards the phase.
    if (local != 0 && r.IsStream() && r.phase == Phase::kConnected) {
        NoteConnectionLoss(r, local);
        Refresh(r);
    }
    return 0;
}

// Returns 0 or a Windows error number without setting the thread's error; getsockopt does that.
// The type comes from the record, which already keeps the Windows number, and kInt and kReadOnly
// share the plain system read at the end.
int LocalInteger(SocketRecord& r, const Option& option, int& value) {
    if (option.kind == Kind::kType) {
        value = r.type;
        return 0;
    }
    if (option.kind == Kind::kError) return TakeError(r, value);
    int local = 0;
    socklen_t length = sizeof local;
    if (::getsockopt(r.fd, option.level, option.name, &local, &length) != 0) return WsaFromErrno(errno);
    value = local;
    return 0;
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::Fail;
using detail::Kind;
using detail::SocketPtr;

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    // After ConnectEx the socket already is a connected one here: nothing to update.
    if (level == SOL_SOCKET && optname == SO_UPDATE_CONNECT_CONTEXT) return 0;
    // SO_UPDATE_CONNECT_CONTEXT has no row in the table, so it has to be answered before this
    // lookup, which would refuse it.
    const detail::Option* option = detail::FindOption(level, optname);
    if (option == nullptr) return SOCKET_ERROR;
    // Options that can only be read are refused before the buffer is looked at, so a null optval
    // still gives WSAENOPROTOOPT for them.
    if (option->kind != Kind::kInt && option->kind != Kind::kBytes && option->kind != Kind::kLinger)
        return Fail(WSAENOPROTOOPT, SOCKET_ERROR);
    if (optval == nullptr || optlen <= 0) return Fail(WSAEFAULT, SOCKET_ERROR);
    int rc = 0;
    if (option->kind == Kind::kLinger) {
        if (optlen < static_cast<int>(sizeof(win32::linger))) return Fail(WSAEFAULT, SOCKET_ERROR);
        win32::linger given{};
        std::memcpy(&given, optval, sizeof given);
        // The u_short fields widen to the ints of the Linux struct, so the caller's bytes cannot
        // be passed on directly. Any nonzero l_onoff becomes 1.
        const ::linger local{given.l_onoff != 0 ? 1 : 0, given.l_linger};
        rc = ::setsockopt(r->fd, option->level, option->name, &local, sizeof local);
    } else if (option->kind == Kind::kInt) {
        // The system gets a full int however short the caller's value was: a single byte 01 is
        // passed on as the integer 1.
        int value = detail::IntegerValue(optval, optlen);
        rc = ::setsockopt(r->fd, option->level, option->name, &value, sizeof value);
    } else {
        rc = ::setsockopt(r->fd, option->level, option->name, optval, static_cast<socklen_t>(optlen));
    }
    if (rc != 0) return Fail(detail::WsaFromErrno(errno), SOCKET_ERROR);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    const detail::Option* option = detail::FindOption(level, optname);
    if (option == nullptr) return SOCKET_ERROR;
    if (optval == nullptr || optlen == nullptr || *optlen <= 0) return Fail(WSAEFAULT, SOCKET_ERROR);
    // The system writes straight into the caller's buffer. *optlen is the room on entry and the
    // size reported by the system on return; it stays unchanged on failure.
    if (option->kind == Kind::kBytes) {
        socklen_t length = static_cast<socklen_t>(*optlen);
        if (::getsockopt(r->fd, option->level, option->name, optval, &length) != 0)
            return Fail(detail::WsaFromErrno(errno), SOCKET_ERROR);
        *optlen = static_cast<int>(length);
        return 0;
    }
    if (option->kind == Kind::kLinger) {
        if (*optlen < static_cast<int>(sizeof(win32::linger))) return Fail(WSAEFAULT, SOCKET_ERROR);
        ::linger local{};
        socklen_t length = sizeof local;
        if (::getsockopt(r->fd, option->level, option->name, &local, &length) != 0)
            return Fail(detail::WsaFromErrno(errno), SOCKET_ERROR);
        // Narrows back to the Windows layout. Linger times set through setsockopt above started as
        // u_short, so they fit.
        const win32::linger value{static_cast<u_short>(local.l_onoff != 0 ? 1 : 0),
                                  static_cast<u_short>(local.l_linger)};
        std::memcpy(optval, &value, sizeof value);
        *optlen = static_cast<int>(sizeof value);
        return 0;
    }
    // The remaining kinds all answer a full int, so a buffer shorter than 4 bytes is refused here,
    // although setsockopt takes shorter integers.
    if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT, SOCKET_ERROR);
    int value = 0;
    if (int error = detail::LocalInteger(*r, *option, value); error != 0) return Fail(error, SOCKET_ERROR);
    std::memcpy(optval, &value, sizeof value);
    *optlen = static_cast<int>(sizeof value);
    return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, u_long* argp) {
    SocketPtr r = detail::UseSocket(s);
    if (!r) return SOCKET_ERROR;
    if (argp == nullptr) return Fail(WSAEFAULT, SOCKET_ERROR);
    if (cmd == FIONBIO) {
        // Held from the check of the selection mask to the update of nonBlocking, so that other
        // holders of the mutex see the mode change as one step.
        std::lock_guard lock(r->mutex);
        // While events are selected the socket must stay non-blocking.
        if (*argp == 0 && r->sel.mask != 0) return Fail(WSAEINVAL, SOCKET_ERROR);
        // The current flags are read first so that only O_NONBLOCK changes and the other status
        // flags survive.
        const int flags = ::fcntl(r->fd, F_GETFL);
        ::fcntl(r->fd, F_SETFL, *argp != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        // Connect and accept consult this copy instead of asking the system, so it has to follow
        // the descriptor's real mode.
        r->nonBlocking = *argp != 0;
        return 0;
    }
    if (cmd == FIONREAD) {
        // The request writes an int, so it gets a local one, which is then converted to the
        // caller's u_long.
        int count = 0;
        if (::ioctl(r->fd, lnx::kFionRead, &count) != 0) return Fail(detail::WsaFromErrno(errno), SOCKET_ERROR);
        *argp = static_cast<u_long>(count);
        return 0;
    }
    return Fail(WSAEINVAL, SOCKET_ERROR);
}

}  // namespace win32
