/*
 * Checks what WSAStartup turns on and that the last error is kept per thread. Until a start
 * succeeds, the socket calls tried here must fail with WSANOTINITIALISED. The platform_testing
 * controls make starts fail and count them, and as that state is shared by the process, the
 * fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/PlatformTesting.h"
#include "platform/WinSock2.h"

namespace {

using namespace win32;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { platform_testing::ResetStartup(); }
    void TearDown() override { platform_testing::ResetStartup(); }
};

// The handle 0x104 names no socket, so WSANOTINITIALISED instead of WSAENOTSOCK shows that startup
// is checked before the handle.
TEST_F(StartupTest, CallsBeforeStartupFailWithNotInitialised) {
    WSANETWORKEVENTS ne;
    int one = 1;
    const std::function<bool()> calls[] = {
        [] { return socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET; },
        [] { return WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0) == INVALID_SOCKET; },
        [] { return closesocket(0x104) == SOCKET_ERROR; },
        [&] { return setsockopt(0x104, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&one), 4) == SOCKET_ERROR; },
        [] { return WSAEventSelect(0x104, nullptr, 0) == SOCKET_ERROR; },
        [&] { return WSAEnumNetworkEvents(0x104, nullptr, &ne) == SOCKET_ERROR; },
        [] { return gethostbyname("localhost") == nullptr; },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        // Every call expects the same number, so without this reset a call that set no error would
        // pass on the one before it.
        WSASetLastError(0);
        EXPECT_TRUE(calls[i]()) << "call " << i;
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED) << "call " << i;
    }
}

TEST_F(StartupTest, StartsAndCountsCalls) {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // The second start asks for another version while the first is still in force, and it succeeds
    // and counts as well.
    EXPECT_EQ(platform_testing::StartupCalls(), 2);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(StartupTest, InjectedFailureLeavesSocketsDown) {
    WSADATA data;
    platform_testing::FailNextStartup(WSASYSNOTREADY);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), WSASYSNOTREADY);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0) << "only the next start was to fail";
}

TEST_F(StartupTest, EveryStartCanBeMadeToFail) {
    WSADATA data;
    platform_testing::FailEveryStartup(WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &data), WSAVERNOTSUPPORTED);
    // Starts that were made to fail are counted too.
    EXPECT_EQ(platform_testing::StartupCalls(), 2);
}

// The new thread must begin at 0 although this one already holds an error, and the value it sets
// must not come back here. Joining at once makes it safe to read other.
TEST_F(StartupTest, LastErrorBelongsToItsThread) {
    WSASetLastError(WSAEWOULDBLOCK);
    int other = -1;
    std::thread([&] {
        other = WSAGetLastError();
        WSASetLastError(WSAECONNRESET);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

}  // namespace
