// The adapters a script sees on this machine, against what the system itself
// reports. Nothing is sent anywhere.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace adapters {
namespace {

struct SystemAdapter {
    std::string name;
    std::vector<std::string> addresses, masks, broadcasts;
};

std::string Dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    if (address) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
}

// The up IPv4 adapters but loopback, in the system's order, aliases with their adapter.
std::vector<SystemAdapter> SystemAdapters() {
    std::vector<SystemAdapter> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        SystemAdapter* adapter = nullptr;
        for (SystemAdapter& a : found)
            if (a.name == name) adapter = &a;
        if (!adapter) adapter = &found.emplace_back(SystemAdapter{name, {}, {}, {}});
        adapter->addresses.push_back(Dotted(entry->ifa_addr));
        adapter->masks.push_back(Dotted(entry->ifa_netmask));
        const bool hasBroadcast = (entry->ifa_flags & IFF_BROADCAST) && entry->ifa_broadaddr;
        adapter->broadcasts.push_back(hasBroadcast ? Dotted(entry->ifa_broadaddr) : "");
    }
    freeifaddrs(list);
    return found;
}

std::vector<std::string> ResolverNameServers() {
    std::ifstream in("/etc/resolv.conf");
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        in_addr address{};
        if (words >> keyword >> value && keyword == "nameserver" && inet_pton(AF_INET, value.c_str(), &address) == 1)
            servers.push_back(value);
    }
    return servers;
}

TEST_F(AdapterTest, OnThisMachineMatchesItsLiveIPv4Adapters) {
    platform_testing::RestoreLiveRegistry();
    const std::vector<SystemAdapter> expected = SystemAdapters();
    const std::vector<std::string> servers = ResolverNameServers();
    ASSERT_EQ(Count(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const SystemAdapter& want = expected[i];
        SCOPED_TRACE(want.name);
        Object adapter = At(static_cast<int>(i));
        ASSERT_FALSE(adapter.IsNil());
        EXPECT_EQ(Read(adapter, "IPAddress"), RegistryValue::MultiString("", want.addresses).data);
        EXPECT_EQ(Read(adapter, "IPNetmask"), RegistryValue::MultiString("", want.masks).data);
        if (!want.broadcasts[0].empty()) { EXPECT_EQ(Read(adapter, "IPBroadcastAddress"), want.broadcasts[0]); }
        const std::string gateway = Read(adapter, "IPGatewayAddress");
        ASSERT_FALSE(gateway.empty());
        EXPECT_EQ(gateway.back(), '\0') << "a multi-string, empty when there is no default route";
        EXPECT_EQ(Read(adapter, "IPPrimaryDNS"), servers.empty() ? "" : servers[0]);
        EXPECT_EQ(Read(adapter, "IPSecondaryDNS"), servers.size() > 1 ? servers[1] : "");
    }
}

}  // namespace
}  // namespace adapters
