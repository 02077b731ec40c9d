// Rules where Linux alone would be looser than Windows: ports held by bound or
// connected sockets, the all-ones address, shutdown of an unconnected datagram
// socket, and the handle reuse a test may ask for.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;
using support::AsAddress;
using support::LoopbackAddress;
using support::SocketsTest;

SOCKET BoundStream(std::uint16_t port, win32::u_long address = htonl(INADDR_LOOPBACK)) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = LoopbackAddress(port);
    local.sin_addr.s_addr = address;
    if (bind(s, AsAddress(local), sizeof local) != 0) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

class WindowsRulesTest : public SocketsTest {
protected:
    void TearDown() override {
        platform_testing::ReuseHandles(false);
        EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    }
};

// A port is taken while any socket holds it: bound only, connected, or
// listening, on the same address or on all addresses.
TEST_F(WindowsRulesTest, PortHeldByAnySocketIsInUse) {
    SOCKET first = BoundStream(0);
    ASSERT_NE(first, INVALID_SOCKET);
    const std::uint16_t port = support::BoundPort(first);
    struct Case {
        const char* what;
        win32::u_long address;
    } cases[] = {{"same address", htonl(INADDR_LOOPBACK)}, {"all addresses", htonl(INADDR_ANY)}};
    for (const Case& c : cases) {
        EXPECT_EQ(BoundStream(port, c.address), INVALID_SOCKET) << c.what;
        EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE) << c.what;
    }
    closesocket(first);
    SOCKET again = BoundStream(port);
    EXPECT_NE(again, INVALID_SOCKET) << "free again once closed";
    closesocket(again);

    // The local port of a connected socket.
    std::uint16_t listenPort = 0;
    int listener = peer::Listen(listenPort);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = LoopbackAddress(listenPort);
    ASSERT_EQ(connect(client, AsAddress(to), sizeof to), 0);
    int served = peer::Accept(listener);
    const std::uint16_t clientPort = support::BoundPort(client);
    EXPECT_EQ(BoundStream(clientPort), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(client);
    peer::Close(served);
    peer::Close(listener);
}

// A listener still rebinds over a connection of its port left in TIME_WAIT.
TEST_F(WindowsRulesTest, ListenerRebindsOverTimeWait) {
    std::uint16_t port = 0;
    SOCKET listener = support::Listener(port);
    ASSERT_NE(listener, INVALID_SOCKET);
    int client = peer::Connect(port);
    SOCKET served = accept(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);
    closesocket(served);  // the active close: TIME_WAIT on the listener's port
    peer::Drain(client, 1);
    peer::Close(client);
    closesocket(listener);
    SOCKET again = BoundStream(port);
    ASSERT_NE(again, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(listen(again, SOMAXCONN), 0);
    closesocket(again);
}

TEST_F(WindowsRulesTest, AllOnesIsNoLocalAddress) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SOCKET s = socket(AF_INET, type, 0);
        sockaddr_in local = LoopbackAddress(0);
        local.sin_addr.s_addr = INADDR_NONE;
        EXPECT_EQ(bind(s, AsAddress(local), sizeof local), SOCKET_ERROR) << type;
        EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL) << type;
        closesocket(s);
    }
}

TEST_F(WindowsRulesTest, ShutdownOfUnconnectedDatagramSocketSucceeds) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local = LoopbackAddress(0);
    ASSERT_EQ(bind(s, AsAddress(local), sizeof local), 0);
    EXPECT_EQ(shutdown(s, SD_SEND), 0);
    sockaddr_in to = LoopbackAddress(support::BoundPort(s));
    EXPECT_EQ(sendto(s, "x", 1, 0, AsAddress(to), sizeof to), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    closesocket(s);
    SOCKET stream = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(shutdown(stream, SD_BOTH), SOCKET_ERROR) << "a stream must be connected";
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    closesocket(stream);
}

// With the control on, a closed handle's value is given out again at once,
// and a stale use of it reaches the newer socket, as on Windows.
TEST_F(WindowsRulesTest, HandleReuseGivesOutTheLowestFreeValue) {
    platform_testing::ReuseHandles(true);
    SOCKET a = socket(AF_INET, SOCK_STREAM, 0);
    SOCKET b = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(a, b);
    closesocket(a);
    SOCKET c = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(c, a);
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(getsockopt(a, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
    EXPECT_EQ(type, SOCK_DGRAM) << "the stale handle names the new socket";
    closesocket(b);
    closesocket(c);
    platform_testing::ReuseHandles(false);
    std::set<SOCKET> seen;
    for (int i = 0; i < 4; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(seen.insert(s).second);
        closesocket(s);
    }
}

}  // namespace
