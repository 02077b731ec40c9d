#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "core/PluginEntry.h"
#include "platform/PlatformTesting.h"

using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::Registration;

namespace {

std::string Key(const Registration& r) {
    switch (r.kind) {
        case Registration::Kind::Class: return "class " + r.name;
        case Registration::Kind::Method: return "method " + r.declaration;
        case Registration::Kind::Extension: return "extension " + r.name;
    }
    return "";
}

// The one order in which everything reaches the host.
const std::vector<std::string> kFullOrder = {
    "method TSErrorToString(errCode as Integer) as String",
    "class ConnectionRequest",
    "class DDPAddress",
    "class NBPAddress",
    "class DDPNBPAddress",
    "class TavrelStream",
    "class Datagram",
    "class UDPDatagram",
    "class DDPDatagram",
    "method GetUDPDatagramPoolSize() as Integer",
    "method SetUDPDatagramPoolSize(poolSize as Integer)",
    "method GetDDPDatagramPoolSize() as Integer",
    "method SetDDPDatagramPoolSize(poolSize as Integer)",
    "class TCPEndpoint",
    "class TCPListener",
    "class UDPEndpoint",
    "class ICMPPing",
    "method DNSAddressToName(address as String) as String",
    "method DNSNameToAddress(name as String) as String",
    "method TSPoll",
    "class ADSPEndpoint",
    "class ADSPListener",
    "class DDPEndpoint",
    "class AppleTalkBrowser",
    "class AppleTalkInfo",
    "class NetworkInterface",
    "extension SystemClass",
};

std::vector<std::string> Received(const Host& host) {
    std::vector<std::string> keys;
    for (const Registration& r : host.Registrations()) keys.push_back(Key(r));
    return keys;
}

}  // namespace

TEST(Registration, FollowsTheFixedOrder) {
    Host host;
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(host.PluginVersion(), 5);

    std::vector<std::string> received = Received(host);
    ASSERT_FALSE(received.empty());
    // Everything registered appears once, in the fixed order, and nothing else.
    size_t next = 0;
    for (const std::string& key : received) {
        size_t at = next;
        while (at < kFullOrder.size() && kFullOrder[at] != key) ++at;
        ASSERT_LT(at, kFullOrder.size()) << key << " is out of order or unknown";
        next = at + 1;
    }
    EXPECT_EQ(received.front(), kFullOrder.front());
    EXPECT_NE(std::find(received.begin(), received.end(), "method TSPoll"), received.end());
}

TEST(Registration, HostVersionIsRead) {
    HostOptions options;
    options.version = 3.5;
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    EXPECT_FLOAT_EQ(gHostVersion, 3.5f);
}

TEST(Registration, HostWithoutVersionServiceGivesZero) {
    HostOptions options;
    options.without.insert("REALGetRBVersion");
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(gHostVersion, 0.0f);
    EXPECT_FALSE(host.Registrations().empty());
}

TEST(Registration, HostWithoutClassExtensionsStillRegistersTheRest) {
    HostOptions options;
    options.without.insert("PluginRegisterClassExtension");
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    std::vector<std::string> received = Received(host);
    EXPECT_EQ(std::count(received.begin(), received.end(), "extension SystemClass"), 0);
    EXPECT_NE(std::find(received.begin(), received.end(), "method TSPoll"), received.end());
    // Registration ran to its end: the queue works.
    EXPECT_NO_THROW(host.CallGlobal("TSPoll"));
}

TEST(StartSockets, StartsOnceAndRemembersSuccess) {
    platform_testing::ResetStartup();
    Host host;
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
    EXPECT_TRUE(StartSockets());
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
}

TEST(StartSockets, RemembersFailureWithoutTryingAgain) {
    platform_testing::ResetStartup();
    platform_testing::FailEveryStartup(10091);
    Host host;
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
    platform_testing::ResetStartup();  // a later call would now succeed
    EXPECT_FALSE(StartSockets());
    EXPECT_FALSE(StartSockets());
    EXPECT_EQ(platform_testing::StartupCalls(), 0);
    // Registration went on: the queue and TSPoll work.
    EXPECT_NO_THROW(host.CallGlobal("TSPoll"));
}
