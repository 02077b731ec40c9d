#include "PingTestSupport.h"

#include <algorithm>

#include "PluginMain.h"
#include "QueueCheck.h"
#include "datagram/ICMPPing.h"
#include "datagram/PingSocket.h"
#include "engine/IoThreads.h"
#include "platform/PlatformTesting.h"

namespace ping_test {

int PingLog::Count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

void PingTest::SetUp() {
    host = std::make_unique<Host>();
    host->LoadEntry(&REALPluginMain);
}

void PingTest::TearDown() {
    platform_testing::ResetTimer();
    platform_testing::RefuseRawIcmpSockets(false);
    // Whatever a test made is gone once its objects are.
    if (host) {
        queue_check::ExpectDrained(*host);
        EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
    }
    host.reset();
}

Object PingTest::NewPinger(std::shared_ptr<PingLog> log) {
    auto note = [log](std::string event) { log->events.push_back(std::move(event)); };
    auto withId = [note](const char* name) {
        return [note, name](Object, std::vector<Value> args) {
            note(std::string(name) + "(" + std::to_string(args.at(0).AsInteger()) + ")");
        };
    };
    Handlers handlers{
        {"Sent", withId("Sent")},
        {"Failed", withId("Failed")},
        {"Error", withId("Error")},
        {"Successful",
         [log, note](Object, std::vector<Value> args) {
             note("Successful(" + std::to_string(args.at(0).AsInteger()) + ")");
             log->times.push_back(args.at(1).AsInteger());
         }},
        {"Complete",
         [log, note](Object, std::vector<Value>) {
             ++log->complete;
             note("Complete");
         }},
    };
    return host->New("ICMPPing", std::move(handlers));
}

Object PingTest::Pinger(std::shared_ptr<PingLog> log, const char* target, int count, int interval, int timeout) {
    Object pinger = NewPinger(std::move(log));
    host->Set(pinger, "Target", target);
    host->Set(pinger, "Count", count);
    host->Set(pinger, "Interval", interval);
    host->Set(pinger, "Timeout", timeout);
    return pinger;
}

int32_t PingTest::IdentifierOf(const Object& pinger) {
    return static_cast<const ICMPPingData*>(pinger.InstanceData("ICMPPing"))->identifier;
}

void PingTest::Isolated(const std::vector<peer::FileMount>& mounts, const std::function<void()>& body) {
    // Pingers share one socket: one open now would serve the child's pingers
    // in this process's network, not the child's own.
    ASSERT_EQ(PingSocketHandle(), 0u) << "a pinger outlives the isolated run's start";
    // The child is forked: an I/O thread of this process, which an earlier
    // pinger's socket started, would be a group there with no thread to serve it.
    EndIdleGroups();
    ASSERT_EQ(IoGroupCount(), 0) << "an I/O thread outlives the isolated run's start";
    peer::ExpectIsolated(mounts, [&] {
        body();
        EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
    });
}

}  // namespace ping_test
