// The control that has FD_CLOSE reported while bytes wait, on Windows: the
// suite's checks that no byte is lost to an early FD_CLOSE rest on it, and
// under Wine nothing else makes that happen.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/PlatformTesting.h"

namespace {

class EarlyCloseControl : public ::testing::Test {
protected:
    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(listener, INVALID_SOCKET);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof at;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
        client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(client, INVALID_SOCKET);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_NE(peer, INVALID_SOCKET);
        event = ::WSACreateEvent();
        ASSERT_NE(event, WSA_INVALID_EVENT);
        ASSERT_EQ(::WSAEventSelect(client, event, FD_READ | FD_CLOSE), 0);
    }

    void TearDown() override {
        platform_testing::ReportCloseEarly(false);
        for (SOCKET s : {client, peer, listener})
            if (s != INVALID_SOCKET) ::closesocket(s);
        if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
    }

    // The events recorded until all of `wanted` are in, or a generous deadline.
    LONG CollectUntil(LONG wanted, WSANETWORKEVENTS& last) {
        LONG seen = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((seen & wanted) != wanted && std::chrono::steady_clock::now() < deadline) {
            ::WSAWaitForMultipleEvents(1, &event, FALSE, 100, FALSE);
            WSANETWORKEVENTS now{};
            if (::WSAEnumNetworkEvents(client, event, &now) != 0) break;
            if (now.lNetworkEvents & FD_CLOSE) last = now;
            seen |= now.lNetworkEvents;
        }
        return seen;
    }

    std::string Receive(DWORD most) {
        std::string into(most, '\0');
        WSABUF buffer{most, into.data()};
        DWORD received = 0, flags = 0;
        if (::WSARecv(client, &buffer, 1, &received, &flags, nullptr, nullptr) != 0) return "(failed)";
        into.resize(received);
        return into;
    }

    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, peer = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
};

// Nothing is received before FD_CLOSE: without the control Wine would hold it
// back until the bytes are read.
TEST_F(EarlyCloseControl, ReportsCloseWhileTheBytesWait) {
    platform_testing::ReportCloseEarly(true);
    ASSERT_EQ(::send(peer, "0123456789", 10, 0), 10);
    ASSERT_EQ(::closesocket(peer), 0);
    peer = INVALID_SOCKET;
    WSANETWORKEVENTS closed{};
    EXPECT_EQ(CollectUntil(FD_CLOSE | FD_READ, closed), FD_CLOSE | FD_READ);
    EXPECT_EQ(closed.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(Receive(4), "0123");
    WSANETWORKEVENTS again{};
    EXPECT_EQ(CollectUntil(FD_READ, again), FD_READ) << "bytes remain: FD_READ again";
    EXPECT_EQ(Receive(10), "456789");
    EXPECT_EQ(Receive(10), "") << "end of stream";
}

}  // namespace
