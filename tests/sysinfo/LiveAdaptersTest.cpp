// The adapters a script sees on this machine, against what the system itself
// reports, and inside a namespace of the test's own as it changes. Nothing is
// sent anywhere.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AdapterFixture.h"
#include "PosixPeer.h"

namespace adapters {
namespace {

// The three lists run in parallel, one entry per address; an address without a broadcast gets an
// empty text so the indexes stay aligned.
struct SystemAdapter {
    std::string name;
    std::vector<std::string> addresses, masks, broadcasts;
};

// A null address gives an empty text; any other must already be known to be AF_INET, as the cast
// does not check.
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
        // An interface can be listed with no address at all, so the null test has to come before
        // the family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        std::string name = entry->ifa_name;
        // An alias such as "eth0:1" is cut to "eth0"; without a colon, find gives npos and the
        // whole name stays.
        name = name.substr(0, name.find(':'));
        // Looked up afresh for each entry, since emplace_back may move the elements and leave an
        // older pointer dangling.
        SystemAdapter* adapter = nullptr;
        for (SystemAdapter& a : found)
            if (a.name == name) adapter = &a;
        if (!adapter) adapter = &found.emplace_back(SystemAdapter{name, {}, {}, {}});
        adapter->addresses.push_back(Dotted(entry->ifa_addr));
        adapter->masks.push_back(Dotted(entry->ifa_netmask));
        // The broadcast field shares its storage with a point-to-point link's peer address, so the
        // flag decides whether it may be read as a broadcast.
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
        // Only dotted IPv4 servers count: an IPv6 one fails inet_pton and is passed over, as is a
        // line with fewer than two words.
        if (words >> keyword >> value && keyword == "nameserver" && inet_pton(AF_INET, value.c_str(), &address) == 1)
            servers.push_back(value);
    }
    return servers;
}

TEST_F(AdapterTest, OnThisMachineMatchesItsLiveIPv4Adapters) {
    // Must precede the first Count(), because the first use scans and later ones keep that list.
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
        // The property holds one address, not a multi-string, so it is compared with the first
        // address's broadcast alone.
        if (!want.broadcasts[0].empty()) { EXPECT_EQ(Read(adapter, "IPBroadcastAddress"), want.broadcasts[0]); }
        const std::string gateway = Read(adapter, "IPGatewayAddress");
        // Stops here on an empty value, as back() on an empty string is undefined.
        ASSERT_FALSE(gateway.empty());
        EXPECT_EQ(gateway.back(), '\0') << "a multi-string, empty when there is no default route";
        EXPECT_EQ(Read(adapter, "IPPrimaryDNS"), servers.empty() ? "" : servers[0]);
        EXPECT_EQ(Read(adapter, "IPSecondaryDNS"), servers.size() > 1 ? servers[1] : "");
    }
}

// ASSERT_EQ needs a void function and returns from this one alone, so the caller's next steps
// still run after a failed command.
void Shell(const char* command) { ASSERT_EQ(std::system(command), 0) << command; }

// A rescan sees the system as it is now: adapters and addresses added, and
// then removed. One adapter's name holds a backslash, which separates keys in
// the registry.
TEST_F(AdapterTest, RescanFollowsTheSystemsAdapters) {
    using namespace std::string_literals;
    std::string nineServers;
    for (int i = 1; i <= 9; ++i) nineServers += "nameserver 192.168.100.10" + std::to_string(i) + "\n";
    peer::ExpectIsolated({{"/etc/resolv.conf", nineServers}}, [&] {
        platform_testing::RestoreLiveRegistry();
        EXPECT_EQ(Count(), 0) << "a new namespace has loopback alone";
        // The peer tvb is up too but gets no IPv4 address, so only tva is counted.
        Shell(
            "ip link add tva type veth peer name tvb && ip link set tva up && ip link set tvb up && "
            "ip addr add 10.9.0.1/24 dev tva");
        Rescan();
        ASSERT_EQ(Count(), 1);
        // The s suffix keeps the NULs; as a plain literal the text would end at the first.
        EXPECT_EQ(Read(At(0), "IPAddress"), "10.9.0.1\0\0"s);
        // Nine name servers make a "NameServer" text longer than 127 bytes.
        EXPECT_EQ(Read(At(0), "IPPrimaryDNS"), "192.168.100.101");
        EXPECT_EQ(Read(At(0), "IPSecondaryDNS"), "192.168.100.102");

        Shell(
            "ip addr add 10.9.1.1/24 dev tva && ip link add 'tv\\c' type veth peer name tvd && "
            "ip link set 'tv\\c' up && ip link set tvd up && ip addr add 10.9.2.1/24 dev 'tv\\c'");
        EXPECT_EQ(Count(), 1) << "kept until a rescan";
        Rescan();
        ASSERT_EQ(Count(), 2);
        // The literal is split after \0 because "\010" would be read as one octal escape.
        EXPECT_EQ(Read(At(0), "IPAddress"),
                  "10.9.0.1\0"
                  "10.9.1.1\0\0"s);
        EXPECT_EQ(Read(At(0), "IPNetmask"),
                  "255.255.255.0\0"
                  "255.255.255.0\0\0"s);
        EXPECT_EQ(Read(At(1), "IPAddress"), "10.9.2.1\0\0"s);
        EXPECT_EQ(Read(At(1), "IPBroadcastAddress"), "10.9.2.255");

        // Deleting one end of a veth pair removes the other, so tvd goes as well.
        Shell("ip addr del 10.9.1.1/24 dev tva && ip link del 'tv\\c'");
        Rescan();
        ASSERT_EQ(Count(), 1);
        EXPECT_EQ(Read(At(0), "IPAddress"), "10.9.0.1\0\0"s);
    });
}

}  // namespace
}  // namespace adapters
