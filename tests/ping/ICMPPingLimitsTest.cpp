// ICMPPing at the edges: many pingers at once, and times below zero.
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "IcmpFixture.h"
#include "PingTestSupport.h"
#include "platform/PlatformTesting.h"

namespace ping_test {
namespace {

using Events = std::vector<std::string>;

constexpr int kManyDeadlineMs = 90000;

enum class Path { kRaw, kEchoSocket };

void PrintTo(Path path, std::ostream* os) { *os << (path == Path::kRaw ? "raw socket" : "echo socket"); }

class ManyPingers : public PingTest, public ::testing::WithParamInterface<Path> {};

// Every pinger's requests are answered and reported to it alone, however
// many pingers share the machine's ICMP traffic.
TEST_P(ManyPingers, AThousandPingersGetEveryReply) {
    Isolated({}, [this] {
        if (GetParam() == Path::kEchoSocket) {
            ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.ping_group_range", "0 2147483647"));
            ASSERT_TRUE(icmp_fixture::DropRawRight());
        }
        constexpr int kPingers = 1000;
        constexpr int kCount = 3;
        std::vector<std::shared_ptr<PingLog>> logs;
        std::vector<Object> pingers;
        for (int i = 0; i < kPingers; ++i) {
            logs.push_back(std::make_shared<PingLog>());
            pingers.push_back(Pinger(logs.back(), "127.0.0.1", kCount, 10, 10000));
        }
        for (Object& pinger : pingers) host->Call(pinger, "Start");
        int completed = 0;
        ASSERT_TRUE(host->PollUntil(
            [&] {
                completed = 0;
                for (const auto& log : logs) completed += log->complete;
                return completed == kPingers;
            },
            kManyDeadlineMs))
            << completed << " of " << kPingers << " completed";
        int successful = 0;
        int failed = 0;
        for (int i = 0; i < kPingers; ++i) {
            const PingLog& log = *logs[static_cast<size_t>(i)];
            for (int id = 1; id <= kCount; ++id) {
                const int replies = log.Count("Successful(" + std::to_string(id) + ")");
                successful += replies;
                failed += log.Count("Failed(" + std::to_string(id) + ")");
                EXPECT_EQ(replies, 1) << "pinger " << i << ", request " << id;
            }
            EXPECT_EQ(log.complete, 1) << "pinger " << i;
        }
        EXPECT_EQ(successful, kPingers * kCount);
        EXPECT_EQ(failed, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ManyPingers, ::testing::Values(Path::kRaw, Path::kEchoSocket),
                         [](const ::testing::TestParamInfo<Path>& testInfo) {
                             return testInfo.param == Path::kRaw ? std::string("RawSocket") : std::string("EchoSocket");
                         });

class IdlePinger : public PingTest, public ::testing::WithParamInterface<Path> {};

// Between its requests a running pinger costs no receive: the shared socket
// is read when its I/O thread saw something come.
TEST_P(IdlePinger, APollReadsTheSocketOnlyWhenAReplyWaits) {
    Isolated({}, [this] {
        if (GetParam() == Path::kEchoSocket) {
            ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.ping_group_range", "0 2147483647"));
            ASSERT_TRUE(icmp_fixture::DropRawRight());
        }
        auto log = std::make_shared<PingLog>();
        Object pinger = Pinger(log, "127.0.0.1", -1, 600000, 600000);
        host->Call(pinger, "Start");
        ASSERT_TRUE(PollUntil([&] { return log->Count("Successful(1)") == 1; }));
        const uint64_t before = platform_testing::DatagramReceiveCalls();
        constexpr int kPolls = 200;
        for (int i = 0; i < kPolls; ++i) host->Poll();
        // At most a read for a readiness seen just before the last one, not
        // one per poll.
        EXPECT_LE(platform_testing::DatagramReceiveCalls() - before, 2u);
        EXPECT_EQ(log->events, (Events{"Sent(1)", "Successful(1)"}));
        host->Call(pinger, "Stop");
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, IdlePinger, ::testing::Values(Path::kRaw, Path::kEchoSocket),
                         [](const ::testing::TestParamInfo<Path>& testInfo) {
                             return testInfo.param == Path::kRaw ? std::string("RawSocket") : std::string("EchoSocket");
                         });

// Targets of every kind, each inside the test's own network namespace.
struct Target {
    const char* name;
    const char* setup;    // shell commands run in the namespace first, or ""
    const char* address;  // what is pinged
    bool silent;          // 127.0.0.1 stops answering echo requests
    const char* outcome;  // "answered", "failed" or "error": what each request meets
};

// 10.77.0.3 lies on veth0's network, but no neighbour has it: requests go out
// and nothing answers. 10.1.2.3 has no route at all: the send fails.
constexpr char kVethPair[] =
    "ip link add veth0 type veth peer name veth1 && ip addr add 10.77.0.1/24 dev veth0 && "
    "ip addr add 10.77.0.2/24 dev veth1 && ip link set veth0 up && ip link set veth1 up";

const Target kTargets[] = {
    {"Loopback", "", "127.0.0.1", false, "answered"},
    {"SilentHost", "", "127.0.0.1", true, "failed"},
    {"NoNeighbour", kVethPair, "10.77.0.3", false, "failed"},
    {"NoRoute", "", "10.1.2.3", false, "error"},
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class PingNegativeTimes : public PingTest, public ::testing::WithParamInterface<Target> {};

// A negative Timeout or Interval counts as 0: requests fail at the next
// poll in a later millisecond and follow one another at once, so every run
// ends.
TEST_P(PingNegativeTimes, EveryRunEndsWithComplete) {
    const Target& target = GetParam();
    Isolated({}, [&] {
        if (*target.setup) { ASSERT_EQ(std::system(target.setup), 0) << target.setup; }
        if (target.silent) { ASSERT_TRUE(icmp_fixture::SetSysctl("net.ipv4.icmp_echo_ignore_all", "1")); }
        struct Times {
            int timeout;
            int interval;
        };
        const Times times[] = {{-1, 0}, {0, -1000}, {-1, -1}, {-1000, -1000}, {INT32_MIN, INT32_MIN}, {-1, 5}};
        for (const Times& t : times) {
            SCOPED_TRACE("Timeout " + std::to_string(t.timeout) + ", Interval " + std::to_string(t.interval));
            auto log = std::make_shared<PingLog>();
            Object pinger = Pinger(log, target.address, 2, t.interval, t.timeout);
            host->Call(pinger, "Start");
            ASSERT_TRUE(RunToCompletion(log)) << ::testing::PrintToString(log->events);
            const std::string outcome = target.outcome;
            if (outcome == "error") {
                // The failed send's Error and Complete, and nothing after.
                ASSERT_EQ(log->events.size(), 2u) << ::testing::PrintToString(log->events);
                EXPECT_EQ(log->events[0].rfind("Error(", 0), 0u) << log->events[0];
                EXPECT_EQ(log->events[1], "Complete");
                EXPECT_NE(host->Get(pinger, "LastErrorCode").AsInteger(), 0);
                continue;
            }
            EXPECT_EQ(log->complete, 1);
            EXPECT_EQ(log->events.back(), "Complete");
            for (int id = 1; id <= 2; ++id) {
                const std::string n = std::to_string(id);
                EXPECT_EQ(log->Count("Sent(" + n + ")"), 1) << id;
                // A reply read after its request failed still counts.
                if (outcome == "answered") { EXPECT_EQ(log->Count("Successful(" + n + ")"), 1) << id; }
                if (outcome == "failed") { EXPECT_EQ(log->Count("Failed(" + n + ")"), 1) << id; }
            }
            EXPECT_EQ(host->Get(pinger, "LastErrorCode").AsInteger(), 0);
            // A continuous run goes on from request to request.
            log->events.clear();
            host->Set(pinger, "Count", -1);
            host->Call(pinger, "Start");
            ASSERT_TRUE(PollUntil([&] { return log->Count("Sent(1)") >= 3; })) << ::testing::PrintToString(log->events);
            host->Call(pinger, "Stop");
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Targets, PingNegativeTimes, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

}  // namespace
}  // namespace ping_test
