#include <string>
#include <vector>

#include "AdapterFixture.h"

namespace adapters {
namespace {

using namespace std::string_literals;

RegistryKey Config(const std::string& name, std::vector<RegistryValue> values) {
    return RegistryKey{name, std::move(values), {}};
}

// A multi-string of `bytes` bytes in all, its first address first.
RegistryValue AddressesOfSize(const std::string& valueName, const std::string& first, size_t bytes) {
    std::string data = first + '\0';
    data += std::string(bytes - data.size() - 1, '7');
    data += '\0';
    return RegistryValue{valueName, 7, data};
}

RegistryValue Raw(const std::string& name, const std::string& data) { return RegistryValue{name, 7, data}; }

// Two adapters (one link leading nowhere), and every way a configuration may
// fall short of being listed. Windows and Wine list subkeys in the order of
// their names, the stand-in in the order they were made: the links' names
// keep both orders the same.
RegistryKey Fixture() {
    return AdapterTree(
        {
            Link("1-eth0", ConfigPath("eth0")),
            RegistryKey{"2-NoIpConfig", {RegistryValue::String("Other", "x")}, {}},
            Link("3-Dangling", ConfigPath("Missing")),
            Link("4-NoGateway", ConfigPath("NoGateway")),
            Link("5-Edge", ConfigPath("Edge")),
            Link("6-wlan0", ConfigPath("wlan0")),
            Link("7-Empty", ConfigPath("Empty")),
        },
        {
            Config("eth0", {RegistryValue::MultiString("IPAddress", {"192.168.1.10", "10.0.0.5"}),
                            RegistryValue::MultiString("SubnetMask", {"255.255.255.0", "255.0.0.0"}),
                            RegistryValue::MultiString("DefaultGateway", {"192.168.1.1"}),
                            RegistryValue::String("NameServer", "192.168.1.53")}),
            Config("NoGateway", {RegistryValue::MultiString("IPAddress", {"10.2.2.2"}),
                                 RegistryValue::MultiString("SubnetMask", {"255.0.0.0"})}),
            Config("Edge", {AddressesOfSize("IPAddress", "10.3.3.3", 127),
                            RegistryValue::MultiString("SubnetMask", {"255.255.0.0"}),
                            RegistryValue::MultiString("DefaultGateway", {})}),
            Config("wlan0", {RegistryValue::MultiString("IPAddress", {"172.16.5.4"}),
                             RegistryValue::String("SubnetMask", "255.255.240.0"),
                             RegistryValue::MultiString("DefaultGateway", {"172.16.0.1"}),
                             RegistryValue::String("NameServer", "10.0.0.53,10.0.0.54")}),
            Config("Empty", {Raw("IPAddress", ""), RegistryValue::MultiString("SubnetMask", {"255.0.0.0"}),
                             Raw("DefaultGateway", ""), Raw("NameServer", "")}),
        });
}

struct Expected {
    std::vector<std::string> values;  // by property, in their order
};

TEST_F(AdapterTest, ScanListsTheReadableAdaptersWithTheirRawValues) {
    platform_testing::ReplaceRegistry(Fixture());
    const std::string edgeAddress = AddressesOfSize("IPAddress", "10.3.3.3", 127).data;
    const std::vector<Expected> expected = {
        {{"192.168.1.10\0"
          "10.0.0.5\0\0"s,
          "255.255.255.0\0"
          "255.0.0.0\0\0"s,
          "192.168.1.255", "192.168.1.1\0\0"s, "192.168.1.53", ""}},
        {{edgeAddress, "255.255.0.0\0\0"s, "10.3.255.255", "\0"s, "", ""}},
        // A string netmask keeps its one NUL; two name servers fill both fields.
        {{"172.16.5.4\0\0"s, "255.255.240.0\0"s, "172.16.15.255", "172.16.0.1\0\0"s, "10.0.0.53", "10.0.0.54"}},
        // Values without data read empty and give no derived address.
        {{"", "255.0.0.0\0\0"s, "", "", "", ""}},
    };
    ASSERT_EQ(Count(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        Object adapter = At(static_cast<int>(i));
        ASSERT_FALSE(adapter.IsNil()) << i;
        EXPECT_EQ(adapter.ClassName(), "NetworkInterface");
        for (size_t p = 0; p < std::size(kProperties); ++p)
            EXPECT_EQ(Read(adapter, kProperties[p]), expected[i].values[p]) << "adapter " << i << " " << kProperties[p];
    }
}

// A machine with many name servers or addresses: every value is read at its
// length, however long, and the adapter stays listed.
TEST_F(AdapterTest, ValuesOfAnyLengthAreReadWhole) {
    std::string nineServers;
    for (int i = 1; i <= 9; ++i) nineServers += (i > 1 ? "," : "") + "192.168.100.10"s + std::to_string(i);
    ASSERT_GT(nineServers.size() + 1, 127u);
    std::vector<std::string> manyMasks(20, "255.255.255.0");
    std::vector<std::string> manyGateways(12, "192.168.100.254");
    platform_testing::ReplaceRegistry(AdapterTree(
        {Link("eth0", ConfigPath("eth0")), Link("eth1", ConfigPath("eth1"))},
        {Config("eth0",
                {AddressesOfSize("IPAddress", "10.1.1.1", 128), RegistryValue::MultiString("SubnetMask", {"255.0.0.0"}),
                 RegistryValue::MultiString("DefaultGateway", {}), RegistryValue::String("NameServer", nineServers)}),
         Config("eth1",
                {AddressesOfSize("IPAddress", "10.2.2.2", 5000), RegistryValue::MultiString("SubnetMask", manyMasks),
                 RegistryValue::MultiString("DefaultGateway", manyGateways)})}));
    ASSERT_EQ(Count(), 2);
    Object first = At(0), second = At(1);
    EXPECT_EQ(Read(first, "IPAddress"), AddressesOfSize("IPAddress", "10.1.1.1", 128).data);
    EXPECT_EQ(Read(first, "IPBroadcastAddress"), "10.255.255.255");
    EXPECT_EQ(Read(first, "IPPrimaryDNS"), "192.168.100.101");
    EXPECT_EQ(Read(first, "IPSecondaryDNS"), "192.168.100.102");
    EXPECT_EQ(Read(second, "IPAddress"), AddressesOfSize("IPAddress", "10.2.2.2", 5000).data);
    EXPECT_EQ(Read(second, "IPNetmask"), RegistryValue::MultiString("", manyMasks).data);
    EXPECT_EQ(Read(second, "IPGatewayAddress"), RegistryValue::MultiString("", manyGateways).data);
    EXPECT_EQ(Read(second, "IPBroadcastAddress"), "10.2.2.255");
}

TEST_F(AdapterTest, IndexOutsideTheListGivesNoObject) {
    platform_testing::ReplaceRegistry(Fixture());
    const int count = Count();
    EXPECT_TRUE(At(-1).IsNil());
    EXPECT_TRUE(At(count).IsNil());
    EXPECT_TRUE(At(INT32_MIN).IsNil());
    Object first = At(0);
    EXPECT_EQ(Read(first, "IPGatewayAddress"), "192.168.1.1\0\0"s);
    EXPECT_EQ(At(0), first) << "the same object until the next scan";
    EXPECT_FALSE(At(count - 1).IsNil());
}

TEST_F(AdapterTest, TheFirstUseScansAndLaterOnesDoNot) {
    // Registration read nothing: the fixture put in place after it is what the first count sees.
    platform_testing::ReplaceRegistry(
        AdapterTree({Link("eth0", ConfigPath("eth0"))},
                    {Config("eth0", {RegistryValue::MultiString("IPAddress", {"10.0.0.1"}),
                                     RegistryValue::MultiString("SubnetMask", {"255.0.0.0"}),
                                     RegistryValue::MultiString("DefaultGateway", {})})}));
    EXPECT_EQ(Count(), 1);
    platform_testing::ReplaceRegistry(Fixture());
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(Read(At(0), "IPAddress"), "10.0.0.1\0\0"s);
    Rescan();
    EXPECT_EQ(Count(), 4);
}

TEST_F(AdapterTest, TheFirstIndexedAccessScansToo) {
    platform_testing::ReplaceRegistry(Fixture());
    EXPECT_EQ(Read(At(2), "IPPrimaryDNS"), "10.0.0.53");
}

TEST_F(AdapterTest, RescanMakesNewObjectsAndEarlierOnesKeepTheirValues) {
    platform_testing::ReplaceRegistry(Fixture());
    Object before = At(0);
    platform_testing::ReplaceRegistry(
        AdapterTree({Link("eth1", ConfigPath("eth1"))},
                    {Config("eth1", {RegistryValue::MultiString("IPAddress", {"10.9.9.9"}),
                                     RegistryValue::MultiString("SubnetMask", {"255.255.255.0"}),
                                     RegistryValue::MultiString("DefaultGateway", {"10.9.9.1"})})}));
    Rescan();
    ASSERT_EQ(Count(), 1);
    Object after = At(0);
    EXPECT_FALSE(after == before);
    EXPECT_EQ(Read(after, "IPBroadcastAddress"), "10.9.9.255");
    EXPECT_EQ(Read(before, "IPBroadcastAddress"), "192.168.1.255");
    EXPECT_EQ(Read(before, "IPPrimaryDNS"), "192.168.1.53");
}

TEST_F(AdapterTest, WithoutAdaptersTheListIsEmpty) {
    platform_testing::ReplaceRegistry(Fixture());
    ASSERT_EQ(Count(), 4);
    const std::vector<RegistryKey> cases = {RegistryKey{}, AdapterTree({}, {})};  // no Adapters key; an empty one
    for (const RegistryKey& root : cases) {
        platform_testing::ReplaceRegistry(root);
        Rescan();
        EXPECT_EQ(Count(), 0);
        EXPECT_TRUE(At(0).IsNil());
    }
}

// A host that makes no instance: each adapter is left out, nothing is left over.
// The plugin keeps the services it looked up for the life of the process, so
// this needs a process of its own, as ctest gives every test.
class AdapterWithoutNewInstance : public AdapterTest {
protected:
    static HostOptions Options() {
        HostOptions options;
        options.without.insert("PluginNewInstance");
        return options;
    }
    AdapterWithoutNewInstance() : AdapterTest(Options()) {}
};

TEST_F(AdapterWithoutNewInstance, ListsNothing) {
    platform_testing::ReplaceRegistry(Fixture());
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(At(0).IsNil());
}

}  // namespace
}  // namespace adapters
