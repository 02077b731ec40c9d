// Shared pieces of the ping tests: a host with the plugin loaded, pingers
// whose events are recorded, and runs inside private namespaces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "PosixPeer.h"

namespace ping_test {

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

constexpr int kDeadlineMs = 20000;

// What a pinger's handlers saw: events as "Sent(1)", "Successful(1)",
// "Failed(2)", "Error(-3150)", "Complete", in order; the times apart.
struct PingLog {
    std::vector<std::string> events;
    std::vector<int32_t> times;  // of each Successful
    int complete = 0;
    int Count(const std::string& event) const;
};

class PingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Object NewPinger(std::shared_ptr<PingLog> log);
    // Target, Count, Interval and Timeout set; not started.
    Object Pinger(std::shared_ptr<PingLog> log, const char* target, int count, int interval, int timeout);
    int32_t IdentifierOf(const Object& pinger);

    bool PollUntil(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs) {
        return host->PollUntil(condition, timeoutMs);
    }
    // Polls until `log` saw Complete.
    bool RunToCompletion(const std::shared_ptr<PingLog>& log) {
        return PollUntil([&] { return log->complete > 0; });
    }

    // Runs body in a child with private network and mount namespaces,
    // loopback up and the files mounted; skips where that cannot be had.
    void Isolated(const std::vector<peer::FileMount>& mounts, const std::function<void()>& body);
    // Pings of 127.0.0.1 run in a network of their own too: a raw socket
    // sees every ICMP message of its network, and the pingers of another
    // process (another test) may carry the same identifiers.
    void OnLoopback(const std::function<void()>& body) { Isolated({}, body); }

    std::unique_ptr<Host> host;
};

}  // namespace ping_test
