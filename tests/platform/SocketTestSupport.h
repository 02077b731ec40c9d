// Helpers for tests of the Windows Sockets stand-in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/PlatformTesting.h"
#include "platform/WinSock2.h"

namespace support {

using namespace win32;

constexpr DWORD kLongWait = 10000;  // ms; events expected to come
constexpr std::chrono::seconds kDeadline{10};

class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
};

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline const sockaddr* AsAddress(const sockaddr_in& address) { return reinterpret_cast<const sockaddr*>(&address); }

inline std::uint16_t BoundPort(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// A listening stand-in socket on loopback, port chosen by the system.
inline SOCKET Listener(std::uint16_t& port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = LoopbackAddress(0);
    if (bind(s, AsAddress(address), sizeof address) != 0 || listen(s, 10) != 0) return INVALID_SOCKET;
    port = BoundPort(s);
    return s;
}

// Waits for the event and hands over what was recorded; false when nothing came.
inline bool WaitAndTake(SOCKET s, WSAEVENT event, WSANETWORKEVENTS& out, DWORD timeout = kLongWait) {
    out = WSANETWORKEVENTS{};
    if (WSAWaitForMultipleEvents(1, &event, FALSE, timeout, FALSE) != WSA_WAIT_EVENT_0) return false;
    return WSAEnumNetworkEvents(s, event, &out) == 0;
}

// Collects events until `wanted` were all seen (or the deadline passed); answers the union.
inline LONG CollectUntil(SOCKET s, WSAEVENT event, LONG wanted, WSANETWORKEVENTS& last) {
    LONG seen = 0;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while ((seen & wanted) != wanted && std::chrono::steady_clock::now() < end) {
        WSANETWORKEVENTS ne{};
        if (!WaitAndTake(s, event, ne, 100)) continue;
        seen |= ne.lNetworkEvents;
        for (int i = 0; i < FD_MAX_EVENTS; ++i)
            if ((ne.lNetworkEvents >> i) & 1) last.iErrorCode[i] = ne.iErrorCode[i];
        last.lNetworkEvents = seen;
    }
    return seen;
}

inline bool Eventually(const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool Signalled(WSAEVENT event) {
    return WSAWaitForMultipleEvents(1, &event, FALSE, 0, FALSE) == WSA_WAIT_EVENT_0;
}

}  // namespace support
