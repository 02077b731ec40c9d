// The receive step under pressure: an event pool with no records to spare,
// and a sender faster than the script while other endpoints keep working.
#include <chrono>

#include "UDPTestSupport.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/UDPEndpoint.h"

namespace udp_test {
namespace {

using UDPLoadTest = UDPTest;
using Clock = std::chrono::steady_clock;

// Takes records from the pool until only `leave` are free; gives them back
// when it goes.
class HeldRecords {
public:
    explicit HeldRecords(int leave) {
        while (FreeEventCount() > leave) {
            SocketEvent* record = AcquireEvent();
            if (!record) break;
            records_.push_back(record);
        }
    }
    ~HeldRecords() { Release(); }
    void Release() {
        for (SocketEvent* record : records_) ReleaseEvent(record);
        records_.clear();
    }

private:
    std::vector<SocketEvent*> records_;
};

// Without a record to carry it a datagram is not read, so nothing is lost:
// with the pool full, and with no more free than the share kept for others.
TEST_F(UDPLoadTest, DatagramsWaitInTheSocketWhileNoRecordIsToSpare) {
    for (int leave : {0, kEventsKeptForOthers}) {
        SCOPED_TRACE(leave);
        auto log = std::make_shared<UDPLog>();
        int port = 0;
        Object endpoint = OpenEndpoint(log, &port);
        PlainUdp peer;
        HeldRecords held(leave);
        ASSERT_EQ(FreeEventCount(), leave);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(peer.SendTo(port, Numbered(static_cast<uint64_t>(i), 100)));
        Poll(5);
        EXPECT_EQ(QueuedEventCount(), 0);
        EXPECT_EQ(Live("UDPDatagram"), 0);
        held.Release();
        ASSERT_TRUE(PollUntil([&] { return log->received.size() == 10; }));
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(NumberOf(log->received[i].data), i);
    }
}

// A flood for a while: every poll takes a bounded share, the queue and the
// objects alive stay bounded, what arrives is intact and in order, and a TCP
// echo and a second UDP endpoint beside it keep working.
TEST_F(UDPLoadTest, AFloodLeavesRoomForEveryoneElse) {
    auto floodLog = std::make_shared<UDPLog>();
    uint64_t floodReceived = 0;
    uint64_t lastNumber = 0;
    int damaged = 0;
    int outOfOrder = 0;
    floodLog->onDatagram = [&](Object, Object datagram) {
        std::optional<uint64_t> number = NumberOf(host->Get(datagram, "Data").AsString());
        if (!number) {
            ++damaged;
            return;
        }
        if (floodReceived > 0 && *number <= lastNumber) ++outOfOrder;
        lastNumber = *number;
        ++floodReceived;
    };
    int floodPort = 0;
    Object flooded = OpenEndpoint(floodLog, &floodPort);
    auto quietLog = std::make_shared<UDPLog>();
    int quietPort = 0;
    Object quiet = OpenEndpoint(quietLog, &quietPort);
    PlainUdp quietPeer;

    PlainTcpEcho echo;
    bool connected = false;
    std::string reply;
    Object tcp = host->New("TCPEndpoint", {{"Connected", [&](Object, std::vector<Value>) { connected = true; }},
                                           {"DataAvailable", [&](Object self, std::vector<Value>) {
                                                reply += host->Call(self, "ReadAll").AsString();
                                            }}});
    host->Set(tcp, "Address", "127.0.0.1");
    host->Set(tcp, "Port", echo.Port());
    ASSERT_TRUE(host->Call(tcp, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return connected; }));

    constexpr int kRoundTrips = 5;
    Flood flood(floodPort, 256, 15.0, 50'000'000);
    int roundTrips = 0;
    int maxQueued = 0;
    int maxTakenInOnePoll = 0;
    int maxLive = 0;
    std::string message;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(kDeadlineMs);
    while (Clock::now() < deadline) {
        if (message.empty()) {
            message = "round trip " + std::to_string(roundTrips);
            reply.clear();
            host->Call(tcp, "Write", {message});
            ASSERT_TRUE(quietPeer.SendTo(quietPort, message));
        }
        int before = QueuedEventCount();
        host->Poll();
        int queued = QueuedEventCount();
        maxTakenInOnePoll = std::max(maxTakenInOnePoll, queued - before + 1);
        maxQueued = std::max(maxQueued, queued);
        maxLive = std::max(maxLive, Live("UDPDatagram"));
        if (reply == message && quietLog->received.size() == static_cast<size_t>(roundTrips) + 1) {
            EXPECT_EQ(quietLog->received.back().data, message);
            message.clear();
            ++roundTrips;
        }
        // Until what the test means has happened, however slow the machine:
        // the round trips, a flood received, the receive step at its bound.
        if (roundTrips >= kRoundTrips && floodReceived > 1000 && maxQueued >= kEventPoolSize / 2 &&
            Clock::now() - start > std::chrono::seconds(1)) {
            break;
        }
    }
    const uint64_t sentWhileRunning = flood.Sent();
    flood.Stop();
    EXPECT_GE(roundTrips, kRoundTrips) << "the TCP echo or the quiet endpoint starved";
    EXPECT_GT(sentWhileRunning, 20'000u) << "the sender never flooded";
    EXPECT_GE(maxQueued, kEventPoolSize / 2) << "the receive step never met the bound";
    EXPECT_LE(maxQueued, kEventPoolSize - kEventsKeptForOthers + 4);
    EXPECT_LE(maxTakenInOnePoll, 2 * kMaxDatagramsPerPoll + 4);  // two endpoints' shares
    EXPECT_LE(maxLive, kEventPoolSize - kEventsKeptForOthers + 4);
    EXPECT_GT(floodReceived, 1000u);
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace udp_test
