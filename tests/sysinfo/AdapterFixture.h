// A host with the plugin loaded over a registry of the test's own, and the
// means to read the adapters as a script does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "QueueCheck.h"
#include "platform/PlatformTesting.h"

namespace adapters {

using platform_testing::AdapterTree;
using platform_testing::RegistryKey;
using platform_testing::RegistryValue;
using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::Object;

inline const char* const kProperties[] = {"IPAddress",        "IPNetmask",    "IPBroadcastAddress",
                                          "IPGatewayAddress", "IPPrimaryDNS", "IPSecondaryDNS"};

// The Adapters key links each adapter to its configuration below Services.
inline RegistryKey Link(const std::string& name, const std::string& configPath) {
    return RegistryKey{name, {RegistryValue::MultiString("IpConfig", {configPath})}, {}};
}

inline std::string ConfigPath(const std::string& name) { return "Tcpip\\Parameters\\Interfaces\\" + name; }

class AdapterTest : public ::testing::Test {
protected:
    explicit AdapterTest(HostOptions options = {}) : host(options) {}

    void SetUp() override {
        host.LoadEntry(&REALPluginMain);
        system = host.System();
    }

    void TearDown() override {
        // The list holds every adapter of the last scan: an empty scan lets them go.
        platform_testing::ReplaceRegistry(RegistryKey{});
        Rescan();
        system.Reset();
        EXPECT_EQ(platform_testing::OpenKeys(), 0u);
        queue_check::ExpectDrained(host);
        EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
        platform_testing::RestoreLiveRegistry();
    }

    int Count() { return host.Get(system, "NetworkInterfaceCount").AsInteger(); }
    Object At(int index) { return host.Call(system, "NetworkInterface", {index}).AsObject(); }
    void Rescan() { host.Call(system, "RescanNetworkInterfaces"); }
    std::string Read(const Object& adapter, const char* property) { return host.Get(adapter, property).AsString(); }

    Host host;
    Object system;
};

}  // namespace adapters
