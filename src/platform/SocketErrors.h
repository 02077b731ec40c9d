// Internal: local error numbers as Windows Sockets numbers.
#pragma once

namespace win32::detail {

int WsaFromErrno(int error);
int WsaFromResolver(int error);  // getaddrinfo / getnameinfo results

}  // namespace win32::detail
