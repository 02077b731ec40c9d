// UDPEndpoint on loopback: opening and binding, exchanging datagrams,
// writes that send nothing, deferred writes, options and the receive step's
// handling of what it cannot deliver.
#include "AllocationControl.h"
#include "UDPTestSupport.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/Datagram.h"
#include "datagram/UDPEndpoint.h"
#include "platform/PlatformTesting.h"

namespace udp_test {
namespace {

using UDPEndpointTest = UDPTest;

// The constructor raises the open event once and creates no socket; destroying the endpoint raises
// the close event, even though Open was never called.
TEST_F(UDPEndpointTest, ANewEndpointIsClosedWithItsDefaults) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    EXPECT_EQ(log->opens, 1);
    EXPECT_FALSE(host->Get(endpoint, "Bound").AsBoolean());
    EXPECT_FALSE(host->Get(endpoint, "PendingData").AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "LocalPort").AsInteger(), 0);
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), 0);
    EXPECT_EQ(host->Get(endpoint, "MulticastTTL").AsInteger(), 0);
    EXPECT_FALSE(host->Get(endpoint, "MulticastLoopback").AsBoolean());
    EXPECT_FALSE(host->Get(endpoint, "DontRoute").AsBoolean());
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    endpoint.Reset();
    EXPECT_EQ(log->closes, 1);
}

TEST_F(UDPEndpointTest, OpenOnPortZeroTakesAPortAndReopensOnAnother) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    ASSERT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    EXPECT_TRUE(host->Get(endpoint, "Bound").AsBoolean());
    // LocalPort keeps the 0 that was asked for. The port the system chose has to be read from the
    // socket, which is what BoundPort is for.
    EXPECT_EQ(host->Get(endpoint, "LocalPort").AsInteger(), 0);
    EXPECT_GT(BoundPort(endpoint), 0);
    EXPECT_EQ(BoundAddress(endpoint), "0.0.0.0");
    ASSERT_TRUE(host->Call(endpoint, "Open").AsBoolean());  // closes the first socket
    // One live socket, not two, shows that the second Open gave up the first one's socket.
    EXPECT_EQ(platform_testing::LiveSockets(), 1u);
    host->Call(endpoint, "Close");
    EXPECT_FALSE(host->Get(endpoint, "Bound").AsBoolean());
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    EXPECT_TRUE(log->errors.empty());
}

TEST_F(UDPEndpointTest, BindingAPortInUseLeavesTheSocketOpenButUnbound) {
    // This socket holds its port until the end of the test, so the bind below must fail. It is not
    // among those LiveSockets counts, which is why one is expected there and not two.
    PlainUdp busy;
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    EXPECT_FALSE(host->Call(endpoint, "Open", {busy.Port()}).AsBoolean());
    // The failed Open still leaves the requested port in LocalPort.
    EXPECT_EQ(host->Get(endpoint, "LocalPort").AsInteger(), busy.Port());
    EXPECT_FALSE(host->Get(endpoint, "Bound").AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -1);
    // Open created the socket before the bind failed and does not close it. Bound is false all the
    // same, so a false Bound does not mean that there is no socket.
    EXPECT_EQ(platform_testing::LiveSockets(), 1u);
    host->Set(endpoint, "Bound", false);  // only acts on a bound endpoint
    EXPECT_EQ(platform_testing::LiveSockets(), 1u);
    // Close, unlike Bound = false, frees a socket that is open but not bound.
    host->Call(endpoint, "Close");
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    // The error event is queued rather than raised inside Open, so the queue is drained before the
    // log is checked. LastErrorCode, in contrast, was already set when Open returned.
    Drain();
    EXPECT_EQ(log->errors, std::vector<int32_t>{-1});
}

TEST_F(UDPEndpointTest, BoundTrueOpensOnLocalPortAndFalseCloses) {
    // The temporary is destroyed at the end of this statement, which frees its port for the
    // endpoint to bind.
    int port = PlainUdp().Port();  // free a moment ago
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    // The port must be set first, because setting Bound to true opens the endpoint at once.
    host->Set(endpoint, "LocalPort", port);
    host->Set(endpoint, "Bound", true);
    EXPECT_TRUE(host->Get(endpoint, "Bound").AsBoolean());
    EXPECT_EQ(BoundPort(endpoint), port);
    host->Set(endpoint, "Bound", false);
    EXPECT_FALSE(host->Get(endpoint, "Bound").AsBoolean());
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
}

TEST_F(UDPEndpointTest, LocalAddressBindsOnlyWhenUseLocalAddressIsSet) {
    struct Case {
        bool use;
        const char* address;
        bool opens;
        const char* bound;  // the address bound, when it opens
    };
    // With the flag off the address is ignored and the wildcard address is bound. With it on, an
    // empty address also means the wildcard, while text that is no address makes Open fail with
    // -3150.
    const Case cases[] = {
        {false, "127.0.0.1", true, "0.0.0.0"},
        {true, "127.0.0.1", true, "127.0.0.1"},
        {true, "", true, "0.0.0.0"},
        {true, "not an address", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.use ? " used" : " not used"));
        auto log = std::make_shared<UDPLog>();
        // A new endpoint for each case keeps an address or error code from carrying over to the
        // next.
        Object endpoint = NewEndpoint(log);
        host->Set(endpoint, "UseLocalAddress", c.use);
        host->Set(endpoint, "LocalAddress", c.address);
        EXPECT_EQ(host->Call(endpoint, "Open", {0}).AsBoolean(), c.opens);
        if (c.opens) {
            EXPECT_EQ(BoundAddress(endpoint), c.bound);
        } else {
            EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3150);
        }
    }
}

TEST_F(UDPEndpointTest, LocalAddressCannotChangeWhileBound) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    host->Set(endpoint, "LocalAddress", "127.0.0.1");
    ASSERT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    // While the endpoint is bound this assignment is ignored without an exception, and the old
    // address reads back. The same assignment takes effect after Close.
    host->Set(endpoint, "LocalAddress", "127.0.0.2");
    EXPECT_EQ(host->Get(endpoint, "LocalAddress").AsString(), "127.0.0.1");
    host->Call(endpoint, "Close");
    host->Set(endpoint, "LocalAddress", "127.0.0.2");
    EXPECT_EQ(host->Get(endpoint, "LocalAddress").AsString(), "127.0.0.2");
}

TEST_F(UDPEndpointTest, TwoEndpointsExchangeDatagramsExactly) {
    auto receiverLog = std::make_shared<UDPLog>();
    auto senderLog = std::make_shared<UDPLog>();
    int receiverPort = 0;
    int senderPort = 0;
    Object receiver = OpenEndpoint(receiverLog, &receiverPort);
    Object sender = OpenEndpoint(senderLog, &senderPort);
    // The lengths are explicit so that embedded and closing zero bytes count: "zero", a zero,
    // "inside" and a zero make 12. The largest payload is 65535 less 20 bytes of IP header and 8
    // of UDP header, which gives 65507.
    const std::string payloads[] = {
        std::string("zero\0inside\0", 12), std::string(1, '\0'), Pattern(1400, 7),
        Pattern(65507, 11),  // the largest IPv4 datagram
    };
    for (const std::string& payload : payloads) Write(sender, NewDatagram(payload, "127.0.0.1", receiverPort));
    ASSERT_TRUE(PollUntil([&] { return receiverLog->received.size() == std::size(payloads); }));
    for (size_t i = 0; i < std::size(payloads); ++i) {
        const Received& r = receiverLog->received[i];
        EXPECT_EQ(r.length, static_cast<int32_t>(payloads[i].size())) << i;
        // EXPECT_TRUE on the comparison keeps a failure from printing up to 65507 bytes of
        // payload; the index identifies the datagram instead.
        EXPECT_TRUE(r.data == payloads[i]) << i;
        EXPECT_EQ(r.address, "127.0.0.1");
        // The sender was opened on a port of its own, so the port reported must be that one and
        // not the receiver's.
        EXPECT_EQ(r.port, senderPort);
    }
    EXPECT_TRUE(senderLog->errors.empty());
    EXPECT_TRUE(receiverLog->errors.empty());
}

// A poll reads only the endpoints whose I/O thread saw a datagram come: idle
// ones cost no receive, and the one written to is read.
TEST_F(UDPEndpointTest, APollReadsOnlyEndpointsWithADatagramWaiting) {
    constexpr int kIdle = 50;
    // The objects are held here because an endpoint that lost its last reference would be
    // destroyed and no longer count as idle.
    std::vector<Object> idle;
    for (int i = 0; i < kIdle; ++i) {
        int unused = 0;
        idle.push_back(OpenEndpoint(std::make_shared<UDPLog>(), &unused));
    }
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object target = OpenEndpoint(log, &port);
    host->Poll();  // each is read once, for what came before its thread watched it
    const uint64_t before = platform_testing::DatagramReceiveCalls();
    // If each poll read each of the 51 endpoints, this loop would add 5100 receive calls; the
    // count must not move at all.
    for (int i = 0; i < 100; ++i) host->Poll();
    EXPECT_EQ(platform_testing::DatagramReceiveCalls(), before) << "idle endpoints were read";
    PlainUdp peer;
    ASSERT_TRUE(peer.SendTo(port, "ping"));
    ASSERT_TRUE(PollUntil([&] { return log->received.size() == 1; }));
    // The datagram's receive and the one that found the socket empty, not one
    // per endpoint and poll.
    EXPECT_LE(platform_testing::DatagramReceiveCalls() - before, 4u);
}

TEST_F(UDPEndpointTest, ABurstArrivesInOrderOneEventPerPoll) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    constexpr int kBurst = 150;  // more than one poll takes
    // The whole burst is sent before the first poll, so the datagrams wait in the socket and the
    // first poll finds more than its share.
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(peer.SendTo(port, Numbered(static_cast<uint64_t>(i), 32)));
    host->Poll();  // nothing was queued yet: this poll only receives
    // A poll raises a queued event first and receives afterwards. The first poll therefore leaves
    // a full share of events in the queue and has raised none.
    EXPECT_EQ(QueuedEventCount(), kMaxDatagramsPerPoll);
    host->Poll();  // one raised, the next share received
    EXPECT_EQ(log->received.size(), 1u);
    // With one event raised per poll, this takes at least as many polls as there are datagrams.
    ASSERT_TRUE(PollUntil([&] { return log->received.size() == kBurst; }));
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(NumberOf(log->received[static_cast<size_t>(i)].data), static_cast<uint64_t>(i));
        EXPECT_EQ(log->received[static_cast<size_t>(i)].port, peer.Port());
    }
}

TEST_F(UDPEndpointTest, AnEmptyDatagramArrivesAsAnEventOfLengthZero) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    ASSERT_TRUE(peer.SendTo(port, ""));
    // The second datagram shows that a receive of zero bytes is not taken for an empty socket:
    // reading goes on and both arrive, in order.
    ASSERT_TRUE(peer.SendTo(port, "after"));
    ASSERT_TRUE(PollUntil([&] { return log->received.size() == 2; }));
    EXPECT_EQ(log->received[0].length, 0);
    EXPECT_EQ(log->received[0].data, "");
    EXPECT_EQ(log->received[0].port, peer.Port());
    EXPECT_EQ(log->received[1].data, "after");
}

TEST_F(UDPEndpointTest, AReceivedDatagramKeepsItsLengthAndFallsBackToItsSender) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    Object kept;
    // Copying the object into kept adds a reference, which lets the datagram outlive the event
    // that delivered it.
    log->onDatagram = [&](Object, Object datagram) { kept = datagram; };
    PlainUdp peer;
    // The text has 19 characters counting the zero inside it; the 20th byte is the literal's own
    // closing zero, so the payload also ends in a zero.
    const std::string payload("kept\0past its event", 20);
    ASSERT_TRUE(peer.SendTo(port, payload));
    ASSERT_TRUE(PollUntil([&] { return !kept.IsNil(); }));
    host->Poll();  // the event's own reference is gone; the test's keeps it
    EXPECT_EQ(host->Get(kept, "Length").AsInteger(), 20);
    EXPECT_TRUE(host->Get(kept, "Data").AsString() == payload);
    // Length is read again because reading Data must not change it.
    EXPECT_EQ(host->Get(kept, "Length").AsInteger(), 20);
    host->Set(kept, "Address", "10.9.8.7");
    EXPECT_EQ(host->Get(kept, "Address").AsString(), "10.9.8.7");
    host->Set(kept, "Address", nullptr);
    EXPECT_EQ(host->Get(kept, "Address").AsString(), "127.0.0.1");
    EXPECT_EQ(host->Get(kept, "Port").AsInteger(), peer.Port());
}

// Writing a received datagram back answers its sender, whether or not the
// handler read its Address first.
TEST_F(UDPEndpointTest, AReceivedDatagramWrittenBackGoesToItsSender) {
    for (bool readAddress : {false, true}) {
        SCOPED_TRACE(readAddress ? "Address read" : "Address never read");
        auto log = std::make_shared<UDPLog>();
        int port = 0;
        Object endpoint = OpenEndpoint(log, &port);
        // Here self is the receiving endpoint, so the answer leaves through the socket that got
        // the message. The datagram is written back with no property set, which means its
        // destination must come from the sender recorded on receipt.
        log->onDatagram = [&, readAddress](Object self, Object datagram) {
            if (readAddress) { EXPECT_EQ(host->Get(datagram, "Address").AsString(), "127.0.0.1"); }
            host->Call(self, "Write", {datagram});
        };
        PlainUdp peer;
        const std::string message("echo\0me", 7);
        ASSERT_TRUE(peer.SendTo(port, message));
        std::optional<std::string> echo;
        ASSERT_TRUE(PollUntil([&] {
            // The echo is sent from the event handler, which runs during a host poll. The peer is
            // therefore read only when something is pending; waiting here would hold up the very
            // poll that sends the answer.
            if (peer.Pending()) echo = peer.Receive(0);
            return echo.has_value();
        }));
        EXPECT_TRUE(*echo == message);
        EXPECT_TRUE(log->errors.empty());
    }
}

TEST_F(UDPEndpointTest, WritesWithoutPayloadOrDestinationSendNothing) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    // This one has a valid destination but no payload. The next two have a payload but an address
    // that is unset or empty, and the last is of a class without a destination.
    Object emptyData = NewDatagram("", "127.0.0.1", peer.Port());
    Object noAddress = host->New("UDPDatagram");
    host->Set(noAddress, "Data", "no address");
    host->Set(noAddress, "Port", peer.Port());
    Object emptyAddress = NewDatagram("empty address", "", peer.Port());
    Object plain = host->New("Datagram");  // carries no destination at all
    host->Set(plain, "Data", "plain");
    for (const Object* datagram : {&emptyData, &noAddress, &emptyAddress, &plain}) Write(endpoint, *datagram);
    host->Call(endpoint, "Write", {nullptr});
    // The marker goes out last on the same socket, so receiving it first shows that none of the
    // writes above reached the peer.
    Write(endpoint, NewDatagram("marker", "127.0.0.1", peer.Port()));
    EXPECT_EQ(peer.Receive(), std::optional<std::string>("marker"));
    // The skipped writes are neither deferred nor reported: no record is queued and the error code
    // stays 0.
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), 0);
}

TEST_F(UDPEndpointTest, WriteOnAClosedEndpointSendsNothing) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    PlainUdp peer;
    Write(endpoint, NewDatagram("closed", "127.0.0.1", peer.Port()));
    // Write does not open a socket by itself, and the datagram is not kept for a later Open
    // either.
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    EXPECT_EQ(QueuedEventCount(), 0);
}

TEST_F(UDPEndpointTest, WriteToAHostNameFromTheHostsFile) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    // The address is a name here, so Write has to resolve it before it can send.
    Write(endpoint, NewDatagram("by name", "localhost", peer.Port()));
    EXPECT_EQ(peer.Receive(), std::optional<std::string>("by name"));
}

TEST_F(UDPEndpointTest, AWriteThatWouldBlockIsDeferredUntilItCanBeSent) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    // While this is on, sends report that they would block. The writes below then take the
    // deferred path without any need to fill a real send buffer.
    platform_testing::BlockDatagramSends(true);
    for (const char* text : {"first", "second", "third"}) Write(endpoint, NewDatagram(text, "127.0.0.1", peer.Port()));
    EXPECT_TRUE(host->Get(endpoint, "PendingData").AsBoolean());
    // Each deferred write takes one record in the same event queue that carries received
    // datagrams.
    EXPECT_EQ(QueuedEventCount(), 3);
    Poll(6);  // each retry would block again and is deferred again
    EXPECT_GE(platform_testing::BlockedDatagramSends(), 6);
    EXPECT_TRUE(host->Get(endpoint, "PendingData").AsBoolean());
    EXPECT_FALSE(peer.Pending());
    platform_testing::BlockDatagramSends(false);
    // PendingData turns false once the last deferred write is gone, so all three have been sent by
    // then, and the peer must get them in the order they were written.
    ASSERT_TRUE(PollUntil([&] { return !host->Get(endpoint, "PendingData").AsBoolean(); }));
    for (const char* text : {"first", "second", "third"}) EXPECT_EQ(peer.Receive(), std::optional<std::string>(text));
    EXPECT_TRUE(log->errors.empty());
}

TEST_F(UDPEndpointTest, CloseDropsTheDeferredWritesWhenTheyComeUp) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    platform_testing::BlockDatagramSends(true);
    for (int i = 0; i < 3; ++i) Write(endpoint, NewDatagram("dropped", "127.0.0.1", peer.Port()));
    // Sending is possible again before Close, so if the writes vanish it is because of Close and
    // not because they are still blocked.
    platform_testing::BlockDatagramSends(false);
    host->Call(endpoint, "Close");
    // Close leaves the records in the queue. PendingData stays true until later polls have come to
    // them and dropped them.
    EXPECT_TRUE(host->Get(endpoint, "PendingData").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return !host->Get(endpoint, "PendingData").AsBoolean(); }));
    // A separate socket sends the marker, since the endpoint is closed. If the peer receives it
    // first, no dropped write was sent.
    PlainUdp other;
    ASSERT_TRUE(other.SendTo(peer.Port(), "marker"));
    EXPECT_EQ(peer.Receive(), std::optional<std::string>("marker"));
    // The pool is empty in this test, so no live object at all is the right count.
    EXPECT_EQ(Live("UDPDatagram"), 0);  // the records' references went with them
}

TEST_F(UDPEndpointTest, DestroyingAnEndpointDropsItsQueuedDatagrams) {
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.SendTo(port, "queued"));
    // Polling raises events while the datagrams come in, so one of the five may already have been
    // delivered. Waiting for four queued events allows for that.
    ASSERT_TRUE(PollUntil([] { return QueuedEventCount() >= 4; }));
    EXPECT_GT(Live("UDPDatagram"), 0);
    endpoint.Reset();
    // No poll comes after the Reset: destroying the endpoint itself removes its events and
    // releases their datagrams, so no event is left that refers to it.
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_EQ(Live("UDPDatagram"), 0);
}

TEST_F(UDPEndpointTest, ReceivedDatagramsComeFromThePool) {
    host->CallGlobal("SetUDPDatagramPoolSize", {3});
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    // Slot 0 is noted before anything arrives, so that the object handed to the event can be
    // compared with it.
    REALobject first = PooledUDPDatagram(0);
    ASSERT_NE(first, nullptr);
    REALobject seen = nullptr;
    log->onDatagram = [&](Object, Object datagram) { seen = datagram.Raw(); };
    PlainUdp peer;
    ASSERT_TRUE(peer.SendTo(port, "pooled"));
    ASSERT_TRUE(PollUntil([&] { return seen != nullptr; }));
    // The receive step hands out the pool's own object instead of creating one.
    EXPECT_EQ(seen, first);
    EXPECT_NE(PooledUDPDatagram(0), nullptr);  // refilled with a new object
    // The count is back at the pool size: the delivered object was released after its event and
    // its slot holds a new one.
    EXPECT_EQ(Live("UDPDatagram"), 3);
}

TEST_F(UDPEndpointTest, DontRouteIsAppliedOnlyWhenSet) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    host->Set(endpoint, "DontRoute", true);  // no socket yet
    EXPECT_TRUE(host->Get(endpoint, "DontRoute").AsBoolean());
    // Without a socket the property still remembers true, but the call reports error 10038, which
    // also arrives as an event later.
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), 10038);
    ASSERT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    // Open does not apply the remembered value: the property reads true while the socket's option
    // is still 0. Setting the property again is what reaches the socket.
    EXPECT_EQ(DontRouteOption(endpoint), 0);
    host->Set(endpoint, "DontRoute", true);
    // The check is for nonzero rather than 1, because a system may report an option that is on as
    // another nonzero value.
    EXPECT_NE(DontRouteOption(endpoint), 0);
    Drain();
    EXPECT_EQ(log->errors, std::vector<int32_t>{10038});
}

TEST_F(UDPEndpointTest, MulticastOptionsReadBackOnceThereIsASocket) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    // Unlike DontRoute, these two are not remembered without a socket, and setting them then
    // reports no error.
    host->Set(endpoint, "MulticastTTL", 9);
    host->Set(endpoint, "MulticastLoopback", true);
    EXPECT_EQ(host->Get(endpoint, "MulticastTTL").AsInteger(), 0);
    EXPECT_FALSE(host->Get(endpoint, "MulticastLoopback").AsBoolean());
    ASSERT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    // The low eight bits of the value are what counts: 300 - 256 = 44.
    const std::pair<int32_t, int32_t> ttls[] = {{7, 7}, {0, 0}, {255, 255}, {300, 44}};
    for (auto [set, read] : ttls) {
        host->Set(endpoint, "MulticastTTL", set);
        EXPECT_EQ(host->Get(endpoint, "MulticastTTL").AsInteger(), read) << set;
    }
    for (bool on : {false, true}) {
        host->Set(endpoint, "MulticastLoopback", on);
        EXPECT_EQ(host->Get(endpoint, "MulticastLoopback").AsBoolean(), on);
    }
    EXPECT_TRUE(log->errors.empty());
}

TEST_F(UDPEndpointTest, GroupsNeedAnOpenEndpointAndAGroup) {
    auto log = std::make_shared<UDPLog>();
    Object endpoint = NewEndpoint(log);
    // Joining fails both on a closed endpoint and, further down, with an empty or nil group on an
    // open one.
    EXPECT_FALSE(host->Call(endpoint, "JoinMulticastGroup", {"239.1.2.3"}).AsBoolean());
    host->Call(endpoint, "LeaveMulticastGroup", {"239.1.2.3"});
    ASSERT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    EXPECT_FALSE(host->Call(endpoint, "JoinMulticastGroup", {""}).AsBoolean());
    EXPECT_FALSE(host->Call(endpoint, "JoinMulticastGroup", {nullptr}).AsBoolean());
    host->Call(endpoint, "LeaveMulticastGroup", {""});
    // The refused calls show in the return value alone; no error event is queued for them.
    EXPECT_EQ(QueuedEventCount(), 0);
}

// The copy of a datagram whose memory cannot be had: the datagram waits in
// the endpoint and arrives, in its place, once memory is there again.
TEST_F(UDPEndpointTest, APayloadCopyThatCannotBeHadLosesNothing) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    // The datagrams are sent before the failure begins, so the failing allocations fall on the
    // receiving side.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.SendTo(port, Numbered(static_cast<uint64_t>(i), 64)));
    {
        alloc::ScopedFailure failing;
        Poll(5);
    }
    EXPECT_TRUE(log->received.empty());
    // The failed attempts leave no datagram object behind, although five polls have tried.
    EXPECT_EQ(Live("UDPDatagram"), 0);
    ASSERT_TRUE(PollUntil([&] { return log->received.size() == 3; }));
    // Numbers 0, 1 and 2 in this order show that the datagram whose copy failed was neither
    // skipped nor overtaken by those after it.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(NumberOf(log->received[i].data), i);
}

// A host that gives no objects: the datagrams find none to go into.
class RefusingHostTest : public UDPTest {
protected:
    HostOptions Options() override {
        HostOptions options;
        // The host is set up without this service, so the plugin has no way to create UDPDatagram
        // objects.
        options.without = {"CreateInstance"};
        return options;
    }
};

TEST_F(RefusingHostTest, DatagramsWithoutObjectsAreNeitherRaisedNorLeaked) {
    // The plugin looks each service up once per process.
    if (REALobject made = NewUDPDatagram()) {
        // The probe succeeded and owns a reference, which must be released before the test is
        // skipped.
        HostUnlockObject(made);
        GTEST_SKIP() << "an earlier host of this process gave CreateInstance; run this test alone (ctest does)";
    }
    auto log = std::make_shared<UDPLog>();
    int port = 0;
    Object endpoint = OpenEndpoint(log, &port);
    PlainUdp peer;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.SendTo(port, "nowhere to go"));
    Poll(10);
    EXPECT_TRUE(log->received.empty());
    // A datagram that gets no object must not leave a queued event behind, or its record would
    // stay in use.
    EXPECT_EQ(QueuedEventCount(), 0);
    // The pool cannot be filled either, so setting a size must cope with slots that stay empty,
    // and the polls after it must not deliver anything.
    host->CallGlobal("SetUDPDatagramPoolSize", {4});
    EXPECT_EQ(Live("UDPDatagram"), 0);
    Poll(2);
    EXPECT_TRUE(log->received.empty());
}

}  // namespace
}  // namespace udp_test
