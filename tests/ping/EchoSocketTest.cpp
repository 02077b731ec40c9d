// The stand-in's raw ICMP socket served by the system's echo socket: what a
// receive hands over is what a raw socket would.
#include <gtest/gtest.h>

#include <cstring>

#include "IcmpFixture.h"
#include "PosixPeer.h"
#include "datagram/ICMPPingPacket.h"
#include "platform/PlatformTesting.h"
#include "platform/WinSock2.h"

namespace {

using namespace win32;

// In a namespace that refuses raw sockets and allows echo sockets.
void WithEchoSocketsOnly(const std::function<void()>& body) {
    peer::ExpectIsolated({}, [&] {
        ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.ping_group_range", "0 2147483647"));
        ASSERT_TRUE(icmp_fixture::DropRawRight());
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        body();
    });
}

SOCKET BoundIcmpSocket() {
    SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return INVALID_SOCKET;
    return s;
}

bool SendRequest(SOCKET s, int32_t identifier, int64_t sequence) {
    uint8_t packet[kEchoPacketSize];
    FillEchoRequest(packet, identifier, sequence);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(s, reinterpret_cast<const char*>(packet), sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == kEchoPacketSize;
}

TEST(EchoSocket, ReplyComesWithHeaderAndTheIdentifierSent) {
    WithEchoSocketsOnly([] {
        SOCKET s = BoundIcmpSocket();
        ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(platform_testing::LiveEchoSockets(), 1u);
        int type = 0;
        int length = sizeof type;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0);
        EXPECT_EQ(type, SOCK_RAW);
        ASSERT_TRUE(SendRequest(s, 0xBEEF, 7));
        uint8_t buffer[kReplyBufferSize];
        sockaddr_in from{};
        int fromLength = sizeof from;
        int n = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
        ASSERT_EQ(n, 20 + kEchoPacketSize) << WSAGetLastError();
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // The IPv4 header: version and length, total length, protocol, addresses, a valid checksum.
        EXPECT_EQ(buffer[0], 0x45);
        EXPECT_EQ(buffer[2] << 8 | buffer[3], n);
        EXPECT_GT(buffer[8], 0);  // TTL
        EXPECT_EQ(buffer[9], IPPROTO_ICMP);
        EXPECT_EQ(InternetChecksum(buffer, 20), 0);
        uint32_t source = 0;
        uint32_t destination = 0;
        std::memcpy(&source, buffer + 12, 4);
        std::memcpy(&destination, buffer + 16, 4);
        EXPECT_EQ(source, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(destination, htonl(INADDR_LOOPBACK));
        uint16_t sequence = 0;
        EXPECT_TRUE(ReadEchoReply(buffer, static_cast<size_t>(n), 0xBEEF, &sequence));
        EXPECT_EQ(sequence, 7);
        closesocket(s);
        EXPECT_EQ(platform_testing::LiveEchoSockets(), 0u);
    });
}

// As a raw socket shows them: requests under several identifiers on one
// socket, each reply with the identifier and sequence of its own request.
TEST(EchoSocket, RepliesKeepTheIdentifierOfTheirOwnRequest) {
    WithEchoSocketsOnly([] {
        SOCKET s = BoundIcmpSocket();
        ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        const uint16_t sent[][2] = {{0x0101, 1}, {0x0202, 1}, {0x0101, 2}, {0x0303, 7}};
        for (const auto& request : sent) ASSERT_TRUE(SendRequest(s, request[0], request[1]));
        for (const auto& request : sent) {
            uint8_t buffer[kReplyBufferSize];
            int n = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0, nullptr, nullptr);
            ASSERT_EQ(n, 20 + kEchoPacketSize) << WSAGetLastError();
            uint16_t sequence = 0;
            EXPECT_TRUE(ReadEchoReply(buffer, static_cast<size_t>(n), request[0], &sequence)) << request[0];
            EXPECT_EQ(sequence, request[1]) << request[0];
        }
        closesocket(s);
    });
}

// As on Windows: a message longer than the buffer fills it, fails with
// WSAEMSGSIZE, and the rest is gone.
TEST(EchoSocket, ReplyTooLongForTheBufferIsCutAndReported) {
    WithEchoSocketsOnly([] {
        SOCKET s = BoundIcmpSocket();
        ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
        ASSERT_TRUE(SendRequest(s, 1, 1));
        ASSERT_TRUE(SendRequest(s, 1, 2));
        uint8_t buffer[30] = {};
        sockaddr_in from{};
        int fromLength = sizeof from;
        EXPECT_EQ(recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLength),
                  SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
        EXPECT_EQ(buffer[0], 0x45);
        EXPECT_EQ(buffer[20], 0);  // echo reply
        EXPECT_EQ(buffer[27], 1);  // sequence 1
        uint8_t whole[kReplyBufferSize];
        int n = recvfrom(s, reinterpret_cast<char*>(whole), sizeof whole, 0, nullptr, nullptr);
        ASSERT_EQ(n, 20 + kEchoPacketSize);
        EXPECT_EQ(whole[27], 2);  // the next reply, not the rest of the first
        closesocket(s);
    });
}

}  // namespace
