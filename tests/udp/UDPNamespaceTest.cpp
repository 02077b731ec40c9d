// Broadcast, multicast and name lookups that fail: each runs in a child
// process inside private network and mount namespaces of its own, never in
// the machine's.
#include "UDPTestSupport.h"

namespace udp_test {
namespace {

using UDPNamespaceTest = UDPTest;

constexpr char kVethPair[] =
    "ip link add veth0 type veth peer name veth1 && ip addr add 10.77.0.1/24 dev veth0 && "
    "ip addr add 10.77.0.2/24 dev veth1 && ip link set veth0 up && ip link set veth1 up && "
    "ip route add 255.255.255.255/32 dev veth0";
constexpr char kMulticastOnLoopback[] = "ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";
// On lo every datagram sent comes back in, so whether the sender loops its
// multicast back shows only on another interface: the groups go out veth0,
// whose peer veth1 has joined nothing.
constexpr char kMulticastOnVeth[] =
    "ip link add veth0 type veth peer name veth1 && ip addr add 10.77.0.1/24 dev veth0 && "
    "ip addr add 10.77.0.2/24 dev veth1 && ip link set veth0 up && ip link set veth1 up && "
    "ip route add 224.0.0.0/4 dev veth0";
// Lookups answered by a hosts file of our own, then by a name server on
// 127.0.0.1 where nothing listens.
const std::vector<peer::FileMount> kNoResolver = {
    {"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
    {"/etc/hosts", "127.0.0.1 localhost\n"},
    {"/etc/nsswitch.conf", "hosts: files dns\n"},
};

TEST_F(UDPNamespaceTest, BroadcastsReachEndpointsBoundToThePort) {
    struct Case {
        const char* setup;
        const char* address;
    };
    const Case cases[] = {{"", "127.255.255.255"}, {kVethPair, "255.255.255.255"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        InNamespace(c.setup, [&] {
            auto receiverLog = std::make_shared<UDPLog>();
            auto senderLog = std::make_shared<UDPLog>();
            int port = 0;
            int senderPort = 0;
            Object receiver = OpenEndpoint(receiverLog, &port);
            Object sender = OpenEndpoint(senderLog, &senderPort);
            Write(sender, NewDatagram("to everyone", c.address, port));
            ASSERT_TRUE(PollUntil([&] { return !receiverLog->received.empty(); }));
            EXPECT_EQ(receiverLog->received[0].data, "to everyone");
            EXPECT_EQ(receiverLog->received[0].port, senderPort);
            EXPECT_TRUE(senderLog->errors.empty()) << senderLog->errors.at(0);
        });
    }
}

TEST_F(UDPNamespaceTest, MulticastJoinTTLLoopbackAndLeave) {
    InNamespace(kMulticastOnVeth, [&] {
        const char* group = "239.1.2.3";
        auto receiverLog = std::make_shared<UDPLog>();
        auto senderLog = std::make_shared<UDPLog>();
        int port = 0;
        int senderPort = 0;
        Object receiver = OpenEndpoint(receiverLog, &port);
        Object sender = OpenEndpoint(senderLog, &senderPort);
        ASSERT_TRUE(host->Call(receiver, "JoinMulticastGroup", {group}).AsBoolean());
        host->Set(sender, "MulticastTTL", 3);
        EXPECT_EQ(host->Get(sender, "MulticastTTL").AsInteger(), 3);
        host->Set(sender, "MulticastLoopback", true);
        Write(sender, NewDatagram("looped", group, port));
        ASSERT_TRUE(PollUntil([&] { return receiverLog->received.size() == 1; }));
        EXPECT_EQ(receiverLog->received[0].data, "looped");

        // With loopback off this host's own sockets do not see the group's traffic.
        host->Set(sender, "MulticastLoopback", false);
        EXPECT_FALSE(host->Get(sender, "MulticastLoopback").AsBoolean());
        Write(sender, NewDatagram("not looped", group, port));
        host->Set(sender, "MulticastLoopback", true);
        Write(sender, NewDatagram("looped again", group, port));
        ASSERT_TRUE(PollUntil([&] { return receiverLog->received.size() == 2; }));
        EXPECT_EQ(receiverLog->received[1].data, "looped again");

        // After leaving, only what is sent to the endpoint itself arrives.
        host->Call(receiver, "LeaveMulticastGroup", {group});
        Write(sender, NewDatagram("after leaving", group, port));
        Write(sender, NewDatagram("direct", "127.0.0.1", port));
        ASSERT_TRUE(PollUntil([&] { return receiverLog->received.size() == 3; }));
        EXPECT_EQ(receiverLog->received[2].data, "direct");
        EXPECT_TRUE(receiverLog->errors.empty());
        EXPECT_TRUE(senderLog->errors.empty());
    });
}

TEST_F(UDPNamespaceTest, MembershipChangesThatFailAreReported) {
    InNamespace(kMulticastOnLoopback, [&] {
        auto log = std::make_shared<UDPLog>();
        int port = 0;
        Object endpoint = OpenEndpoint(log, &port);
        EXPECT_FALSE(host->Call(endpoint, "JoinMulticastGroup", {"10.1.2.3"}).AsBoolean());  // not a group
        host->Call(endpoint, "LeaveMulticastGroup", {"239.9.9.9"});                          // never joined
        Drain();
        ASSERT_EQ(log->errors.size(), 2u);
        EXPECT_EQ(log->errors[0], -1);     // WSAEINVAL has no code of its own
        EXPECT_EQ(log->errors[1], -3213);  // WSAEADDRNOTAVAIL
        EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3213);
    });
}

TEST_F(UDPNamespaceTest, AWriteToANameThatCannotBeResolvedReportsABadAddress) {
    peer::ExpectIsolated(kNoResolver, [&] {
        auto log = std::make_shared<UDPLog>();
        int port = 0;
        Object endpoint = OpenEndpoint(log, &port);
        Write(endpoint, NewDatagram("lost", "no-such-host.invalid", port));
        Drain();
        EXPECT_EQ(log->errors, std::vector<int32_t>{-3150});
        EXPECT_TRUE(log->received.empty());
        Write(endpoint, NewDatagram("found", "localhost", port));
        ASSERT_TRUE(PollUntil([&] { return log->received.size() == 1; }));
        EXPECT_EQ(log->received[0].data, "found");
    });
}

}  // namespace
}  // namespace udp_test
