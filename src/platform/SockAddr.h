// Internal: IPv4 socket addresses between their Windows and local forms.
// Include after platform/LinuxNet.h.
#pragma once

#include <cstring>

#include "platform/WinSock2.h"

namespace win32::detail {

// 0, or the Windows Sockets error for a bad address argument.
inline int ToLocal(const win32::sockaddr* name, int namelen, ::sockaddr_in& out) {
    if (name == nullptr || namelen < static_cast<int>(sizeof(win32::sockaddr_in))) return WSAEFAULT;
    win32::sockaddr_in in;
    std::memcpy(&in, name, sizeof in);
    if (in.sin_family != AF_INET) return WSAEAFNOSUPPORT;
    out = ::sockaddr_in{};
    out.sin_family = lnx::kAfInet;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    return 0;
}

inline int FromLocal(const ::sockaddr_in& in, win32::sockaddr* name, int* namelen) {
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(win32::sockaddr_in)))
        return WSAEFAULT;
    win32::sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    std::memcpy(name, &out, sizeof out);
    *namelen = static_cast<int>(sizeof out);
    return 0;
}

}  // namespace win32::detail
