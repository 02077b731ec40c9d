/*
 * Holds the host version and starts Windows Sockets on demand, asking for version 2.0; after a
 * failed start, later calls answer false without trying again.
 */
#include "core/PluginEntry.h"

#include "platform/WinSock2.h"

float gHostVersion = 0.0f;

namespace {

enum class SocketsState { kNotTried, kStarted, kFailed };
SocketsState gSocketsState = SocketsState::kNotTried;
win32::WSADATA gWSAData;

}  // namespace

bool StartSockets() {
    if (gSocketsState == SocketsState::kNotTried) {
        gSocketsState = win32::WSAStartup(win32::MAKEWORD(2, 0), &gWSAData) == 0 ? SocketsState::kStarted
                                                                                 : SocketsState::kFailed;
    }
    return gSocketsState == SocketsState::kStarted;
}
