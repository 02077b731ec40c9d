// The parts of the support that look into the plugin's endpoint.
#include "UDPTestSupport.h"
#include "datagram/UDPEndpoint.h"
#include "platform/WinSock2.h"

namespace udp_test {

// A null instance or one without a socket gives 0, as does a failed getsockname, so callers need
// only test for a value above 0. The port comes back in network byte order, hence ntohs.
int BoundPort(const Object& endpoint) {
    auto* data = static_cast<UDPEndpointData*>(endpoint.InstanceData("UDPEndpoint"));
    if (!data || !data->socket) return 0;
    win32::sockaddr_in local{};
    int length = sizeof local;
    if (win32::getsockname(data->socket, reinterpret_cast<win32::sockaddr*>(&local), &length) != 0) return 0;
    return win32::ntohs(local.sin_port);
}

// Returning std::string copies the text at once, since inet_ntoa hands out a buffer that later
// calls reuse.
std::string BoundAddress(const Object& endpoint) {
    auto* data = static_cast<UDPEndpointData*>(endpoint.InstanceData("UDPEndpoint"));
    if (!data || !data->socket) return "";
    win32::sockaddr_in local{};
    int length = sizeof local;
    if (win32::getsockname(data->socket, reinterpret_cast<win32::sockaddr*>(&local), &length) != 0) return "";
    return win32::inet_ntoa(local.sin_addr);
}

// A failed query also gives -1, which keeps "could not be read" apart from 0, the option being
// off.
int DontRouteOption(const Object& endpoint) {
    auto* data = static_cast<UDPEndpointData*>(endpoint.InstanceData("UDPEndpoint"));
    if (!data || !data->socket) return -1;
    int value = 0;
    int length = sizeof value;
    if (win32::getsockopt(data->socket, win32::SOL_SOCKET, win32::SO_DONTROUTE, reinterpret_cast<char*>(&value),
                          &length) != 0)
        return -1;
    return value;
}

}  // namespace udp_test
