// ICMPPing against 127.0.0.1, against hosts inside private namespaces, and
// against crafted replies.
#include "IcmpFixture.h"
#include "PingTestSupport.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/ICMPPing.h"
#include "platform/PlatformTesting.h"

namespace ping_test {
namespace {

using Events = std::vector<std::string>;

// Times are timer milliseconds up to the poll that read the reply.
void ExpectSaneTimes(const PingLog& log) {
    for (int32_t t : log.times) {
        EXPECT_GE(t, 0);
        EXPECT_LT(t, kDeadlineMs);
    }
}

TEST_F(PingTest, CountedRunAgainstLoopbackAnswersEachRequestInOrder) {
    OnLoopback([this] {
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 3, 50, 5000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Successful(1)", "Sent(2)", "Successful(2)", "Sent(3)",
                                       "Successful(3)", "Complete"}));
        ExpectSaneTimes(*log);
        EXPECT_EQ(host->Get(pinger, "LastErrorCode").AsInteger(), 0);
        // The socket outlives the run: a second run works the same.
        log->events.clear();
        log->complete = 0;
        host->Set(pinger, "Count", 1);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Successful(1)", "Complete"}));
    });
}

TEST_F(PingTest, PropertiesStartAtZeroAndTargetKeepsItsString) {
    auto log = std::make_shared<PingLog>();
    Object pinger = NewPinger(log);
    for (const char* name : {"Timeout", "Interval", "Count", "LastErrorCode"})
        EXPECT_EQ(host->Get(pinger, name).AsInteger(), 0) << name;
    EXPECT_EQ(host->Get(pinger, "Target").AsString(), "");
    host->Set(pinger, "Target", "127.0.0.1");
    EXPECT_EQ(host->Get(pinger, "Target").AsString(), "127.0.0.1");
    host->Set(pinger, "Target", nullptr);
    EXPECT_EQ(host->Get(pinger, "Target").AsString(), "");
}

// Count 0 ends at once, sending nothing; so does a Count below -1, which
// would otherwise leave a run that never ends.
TEST_F(PingTest, CountZeroAndCountBelowMinusOneSendNothingAndComplete) {
    for (int32_t count : {0, -2, -5, INT32_MIN}) {
        SCOPED_TRACE(count);
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", count, 0, 0);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->events, (Events{"Complete"}));
    }
}

// A continuous run sends the next request once the last is answered and
// Interval has passed, every request reporting as 1.
TEST_F(PingTest, ContinuousRunGoesOnAfterEachAnswer) {
    OnLoopback([this] {
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", -1, 5, 5000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(PollUntil([&] { return log->Count("Successful(1)") >= 4; }));
        host->Call(pinger, "Stop");
        ASSERT_GE(log->events.size(), 8u);
        for (size_t i = 0; i + 1 < 8; i += 2) {
            EXPECT_EQ(log->events[i], "Sent(1)");
            EXPECT_EQ(log->events[i + 1], "Successful(1)");
        }
        EXPECT_EQ(log->complete, 0);
        ExpectSaneTimes(*log);
    });
}

// Stop drops what is queued, Complete included, and nothing follows.
TEST_F(PingTest, StopDropsQueuedEvents) {
    OnLoopback([this] {
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 1, 0, 5000);
        host->Call(pinger, "Start");
        // The pinger step alone, so that its events stay queued.
        for (int i = 0; i < 1000 && QueuedEventCount() < 3; ++i) PollPingers();
        ASSERT_EQ(QueuedEventCount(), 3);  // Sent, Successful, Complete
        host->Call(pinger, "Stop");
        EXPECT_EQ(QueuedEventCount(), 0);
        for (int i = 0; i < 10; ++i) host->Poll();
        EXPECT_TRUE(log->events.empty());
    });
}

// Two pingers to the same target at once: each gets only its own replies.
TEST_F(PingTest, PingersNeverTakeEachOthersReplies) {
    OnLoopback([this] {
        auto first = std::make_shared<PingLog>();
        auto second = std::make_shared<PingLog>();
        Object a = Pinger(first, "127.0.0.1", 5, 0, 5000);
        Object b = Pinger(second, "127.0.0.1", 5, 0, 5000);
        EXPECT_EQ(IdentifierOf(a), 1);
        EXPECT_EQ(IdentifierOf(b), 2);
        host->Call(a, "Start");
        host->Call(b, "Start");
        ASSERT_TRUE(PollUntil([&] { return first->complete && second->complete; }));
        for (const auto& log : {first, second}) {
            for (int id = 1; id <= 5; ++id) EXPECT_EQ(log->Count("Successful(" + std::to_string(id) + ")"), 1) << id;
        }
    });
}

// Past 65535 pingers the identifiers' 16 bits on the wire skip 0 and those
// of live pingers.
TEST_F(PingTest, IdentifiersStayUniqueAmongLivePingersPastSixteenBits) {
    OnLoopback([this] {
        auto first = std::make_shared<PingLog>();
        auto third = std::make_shared<PingLog>();
        Object a = Pinger(first, "127.0.0.1", 3, 0, 5000);
        Object b = NewPinger(std::make_shared<PingLog>());
        ASSERT_EQ(IdentifierOf(a), 1);
        ASSERT_EQ(IdentifierOf(b), 2);
        gLastPingerIdentifier = 65535;
        Object c = Pinger(third, "127.0.0.1", 3, 0, 5000);
        EXPECT_EQ(IdentifierOf(c), 65539);  // 65536, 65537 and 65538 would put 0, 1 and 2 on the wire
        host->Call(a, "Start");
        host->Call(c, "Start");
        ASSERT_TRUE(PollUntil([&] { return first->complete && third->complete; }));
        EXPECT_EQ(first->Count("Successful(1)") + first->Count("Successful(2)") + first->Count("Successful(3)"), 3);
        EXPECT_EQ(third->Count("Successful(1)") + third->Count("Successful(2)") + third->Count("Successful(3)"), 3);
    });
}

// The schedule and the reported times stay right across the timer's wrap.
TEST_F(PingTest, RunAcrossTheTimerWrap) {
    OnLoopback([this] {
        platform_testing::SetTimerNow(0xFFFFFFFFu - 8);
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 6, 3, 5000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->Count("Complete"), 1);
        for (int id = 1; id <= 6; ++id) EXPECT_EQ(log->Count("Successful(" + std::to_string(id) + ")"), 1) << id;
        ExpectSaneTimes(*log);
    });
}

// At Interval 0 requests go out faster than TSPoll raises their events; the
// run holds back rather than fill the event pool, and nothing is lost.
TEST_F(PingTest, LongRunAtIntervalZeroLosesNoEvent) {
    OnLoopback([this] {
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 3000, 0, 10000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->events.size(), 6001u);
        EXPECT_EQ(static_cast<int>(log->times.size()), 3000);
        EXPECT_EQ(log->events.back(), "Complete");
        EXPECT_LT(EventsInUse(), kEventPoolSize / 2 + 8);
    });
}

// A Count far beyond what can be kept in memory runs; its memory follows
// the requests in flight (tested on the window itself), and Stop ends it.
TEST_F(PingTest, HugeCountRunsWithoutAllocatingPerRequest) {
    OnLoopback([this] {
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 2000000000, 0, 5000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(PollUntil([&] { return log->Count("Successful(3)") == 1; }));
        host->Call(pinger, "Stop");
        EXPECT_EQ(log->Count("Error(-3211)"), 0);
    });
}

// Where neither a raw nor an echo socket can be had, the pinger reports the
// refusal once and stays inert.
TEST_F(PingTest, RefusedSocketLeavesThePingerInert) {
    Isolated({}, [this] {
        ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.ping_group_range", "1 0"));
        platform_testing::RefuseRawIcmpSockets(true);
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 1, 0, 0);
        host->Call(pinger, "Start");
        for (int i = 0; i < 10; ++i) host->Poll();
        // 10013 has no code of its own.
        EXPECT_EQ(log->events, (Events{"Error(-1)"}));
        EXPECT_EQ(host->Get(pinger, "LastErrorCode").AsInteger(), -1);
        EXPECT_EQ(platform_testing::LiveEchoSockets(), 0u);
    });
}

const std::vector<peer::FileMount> kNoResolver = {
    {"/etc/hosts", "127.0.0.1 localhost\n"},
    {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    {"/etc/nsswitch.conf", "hosts: files dns\n"},
};

TEST_F(PingTest, UnresolvableTargetReportsBadAddress) {
    Isolated(kNoResolver, [this] {
        auto log = std::make_shared<PingLog>();
        Object idle = Pinger(log, "nowhere.test", 2, 0, 1000);
        host->Call(idle, "Start");
        for (int i = 0; i < 10; ++i) host->Poll();
        EXPECT_EQ(log->events, (Events{"Error(-3150)"}));
        EXPECT_EQ(host->Get(idle, "LastErrorCode").AsInteger(), -3150);
        // A name the hosts file knows is looked up.
        host->Set(idle, "Target", "localhost");
        host->Call(idle, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->Count("Successful(2)"), 1);
    });
}

TEST_F(PingTest, SilentHostFailsEachRequestThenCompletes) {
    Isolated({}, [this] {
        ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.icmp_echo_ignore_all", "1"));
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 2, 150, 50);
        host->Call(pinger, "Start");
        ASSERT_TRUE(RunToCompletion(log));
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Failed(1)", "Sent(2)", "Failed(2)", "Complete"}));
        // A continuous run goes on after a time-out.
        log->events.clear();
        host->Set(pinger, "Count", -1);
        host->Set(pinger, "Interval", 0);
        host->Set(pinger, "Timeout", 0);
        host->Call(pinger, "Start");
        ASSERT_TRUE(PollUntil([&] { return log->Count("Failed(1)") >= 3; }));
        host->Call(pinger, "Stop");
        EXPECT_EQ(log->events[0], "Sent(1)");
        EXPECT_EQ(log->events[1], "Failed(1)");
        EXPECT_EQ(log->events[2], "Sent(1)");
    });
}

// Inside a namespace whose 127.0.0.1 does not answer, a raw socket of the
// test's own answers instead, first with everything a pinger must ignore.
TEST_F(PingTest, RepliesThatMustBeIgnored) {
    Isolated({}, [this] {
        using namespace icmp_fixture;
        ASSERT_TRUE(SetSysctl("net.ipv4.icmp_echo_ignore_all", "1"));
        RawPeer peer;
        RawPeer stranger("127.0.0.2");
        ASSERT_TRUE(peer.Ok() && stranger.Ok());
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 2, 600000, 600000);  // the second request stays unsent
        host->Call(pinger, "Start");
        host->Poll();
        EchoRequest request;
        ASSERT_TRUE(peer.AwaitRequest(&request));
        ASSERT_EQ(request.identifier, static_cast<uint16_t>(IdentifierOf(pinger)));
        ASSERT_EQ(request.sequence, 1);
        const uint16_t id = request.identifier;
        const std::vector<uint8_t> payload = RequestPayload();
        const std::vector<uint8_t> foreign[] = {
            Message(0, 0, static_cast<uint16_t>(id + 1), 1, payload),                           // another pinger's
            Message(0, 0, id, 3, payload),                                                      // beyond Count
            Message(0, 0, id, 0, payload),                                                      // before the first
            Message(0, 0, id, 2, payload),                                                      // not sent yet
            Message(0, 0, id, 1, payload, true),                                                // corrupted
            Message(0, 0, id, 1, std::vector<uint8_t>(payload.begin(), payload.begin() + 20)),  // short
            Message(0, 1, id, 1, payload),                                                      // not code 0
            Message(8, 0, id, 1, payload),                                                      // a request
            Message(8, 0, 4242, 9, std::vector<uint8_t>(1000, 0x5A)),  // too long for the buffer
            HostUnreachableAbout(id, 1),                               // an error about our request
        };
        for (const auto& message : foreign) ASSERT_TRUE(peer.Send(message));
        ASSERT_TRUE(stranger.Send(Message(0, 0, id, 1, payload)));  // right reply, wrong sender
        for (int i = 0; i < 5; ++i) host->Poll();
        EXPECT_EQ(log->events, (Events{"Sent(1)"}));
        ASSERT_TRUE(peer.Send(Message(0, 0, id, 1, payload)));
        ASSERT_TRUE(PollUntil([&] { return log->events.size() >= 2; }));
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Successful(1)"}));
        host->Call(pinger, "Stop");
    });
}

// A reply after its request has failed still counts, as a late one.
TEST_F(PingTest, LateReplyAfterFailure) {
    Isolated({}, [this] {
        using namespace icmp_fixture;
        ASSERT_TRUE(SetSysctl("net.ipv4.icmp_echo_ignore_all", "1"));
        RawPeer peer;
        ASSERT_TRUE(peer.Ok());
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", 2, 600000, 20);
        host->Call(pinger, "Start");
        ASSERT_TRUE(PollUntil([&] { return log->Count("Failed(1)") == 1; }));
        EchoRequest request;
        ASSERT_TRUE(peer.AwaitRequest(&request));
        ASSERT_TRUE(peer.Send(Message(0, 0, request.identifier, 1, RequestPayload())));
        ASSERT_TRUE(PollUntil([&] { return log->events.size() >= 3; }));
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Failed(1)", "Successful(1)"}));
        host->Call(pinger, "Stop");
    });
}

// Without the right to raw sockets, where the system allows echo sockets,
// a pinger works the same; where it allows neither, it reports the refusal.
TEST_F(PingTest, UnprivilegedPathWorksLikeTheRawOne) {
    Isolated({}, [this] {
        using namespace icmp_fixture;
        ASSERT_TRUE(SetSysctl("net.ipv4.ping_group_range", "0 2147483647"));
        ASSERT_TRUE(DropRawRight());
        auto first = std::make_shared<PingLog>();
        auto second = std::make_shared<PingLog>();
        Object a = Pinger(first, "127.0.0.1", 3, 0, 5000);
        Object b = Pinger(second, "127.0.0.1", 3, 0, 5000);
        EXPECT_EQ(platform_testing::LiveEchoSockets(), 1u);  // the pingers share one
        host->Call(a, "Start");
        host->Call(b, "Start");
        ASSERT_TRUE(PollUntil([&] { return first->complete && second->complete; }));
        for (const auto& log : {first, second}) {
            EXPECT_EQ(log->events, (Events{"Sent(1)", "Successful(1)", "Sent(2)", "Successful(2)", "Sent(3)",
                                           "Successful(3)", "Complete"}));
        }
        // Once the pingers and their socket are gone, a new one needs a socket of its own.
        a.Reset();
        b.Reset();
        EXPECT_EQ(platform_testing::LiveEchoSockets(), 0u);
        ASSERT_TRUE(SetSysctl("net.ipv4.ping_group_range", "1 0"));
        auto refused = std::make_shared<PingLog>();
        Object c = Pinger(refused, "127.0.0.1", 1, 0, 0);
        host->Call(c, "Start");
        for (int i = 0; i < 10; ++i) host->Poll();
        EXPECT_EQ(refused->events, (Events{"Error(-1)"}));
    });
}

}  // namespace
}  // namespace ping_test

namespace ping_test {
namespace {

class PingWithoutSockets : public PingTest {
protected:
    void SetUp() override {
        platform_testing::FailEveryStartup(10091);  // WSASYSNOTREADY
        PingTest::SetUp();
    }
    void TearDown() override {
        PingTest::TearDown();
        platform_testing::ResetStartup();
    }
};

TEST_F(PingWithoutSockets, PingerIsInertWithoutAnyEvent) {
    auto log = std::make_shared<PingLog>();
    Object pinger = Pinger(log, "127.0.0.1", 1, 0, 0);
    host->Call(pinger, "Start");
    for (int i = 0; i < 10; ++i) host->Poll();
    EXPECT_TRUE(log->events.empty());
    EXPECT_EQ(host->Get(pinger, "LastErrorCode").AsInteger(), 0);
}

}  // namespace
}  // namespace ping_test
