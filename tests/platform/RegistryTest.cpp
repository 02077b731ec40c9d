#include <gtest/gtest.h>

#include <string>

#include "PosixPeer.h"
#include "platform/PlatformTesting.h"
#include "platform/WinRegistry.h"

namespace {

using namespace win32;
using platform_testing::RegistryKey;
using platform_testing::RegistryValue;

// Plants a tree under HKEY_LOCAL_MACHINE for each test and opens its Software key as `key`.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegistryKey root;
        root.subkeys.push_back(
            RegistryKey{"Software",
                        {RegistryValue::String("Name", "abc"), RegistryValue::MultiString("List", {"x", "yz"})},
                        {RegistryKey{"First", {}, {}}, RegistryKey{"SecondKey", {}, {}}}});
        platform_testing::ReplaceRegistry(root);
        // The lower-case path already relies on names matching without regard to case.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software", 0, KEY_READ, &key), ERROR_SUCCESS);
    }

    void TearDown() override {
        RegCloseKey(key);
        // Every key a test opens must be closed by the time it ends, or this count fails; it is
        // taken after the fixture's own key is closed.
        EXPECT_EQ(platform_testing::OpenKeys(), 0u);
        platform_testing::RestoreLiveRegistry();
    }

    HKEY key = nullptr;
};

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndMissingOnesNotFound) {
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\first", 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(RegOpenKeyExA(key, "Third", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    // With a null buffer only the size is asked for, which must succeed even though `size` goes in
    // as 0.
    EXPECT_EQ(RegQueryValueExA(key, "NAME", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A handle that was never given out must be refused.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

// One query and its outcome. `reportedSize` is the full size of the value even when `room` was too
// small.
struct ValueRead {
    const char* name;
    DWORD room;  // buffer size passed in
    LONG status;
    DWORD reportedSize;
    DWORD type;
    std::string data;  // what lands in the buffer when it fits
};

TEST_F(RegistryTest, ValueSizesFollowWindows) {
    // Sizes include terminators: "abc" takes 3 + 1 = 4 bytes, and the list x, yz takes 2 + 3 + 1 =
    // 6, the last byte being the NUL that ends the list. So 4 just fits the name, while 3 and 5
    // fall one byte short. The explicit lengths keep NULs that a plain literal would lose.
    const ValueRead cases[] = {
        {"Name", 16, ERROR_SUCCESS, 4, REG_SZ, std::string("abc\0", 4)},
        {"Name", 4, ERROR_SUCCESS, 4, REG_SZ, std::string("abc\0", 4)},
        {"Name", 3, ERROR_MORE_DATA, 4, REG_SZ, ""},
        {"List", 16, ERROR_SUCCESS, 6, REG_MULTI_SZ, std::string("x\0yz\0\0", 6)},
        {"List", 5, ERROR_MORE_DATA, 6, REG_MULTI_SZ, ""},
    };
    for (const ValueRead& c : cases) {
        char buffer[16] = {};
        // In and out: the room in the buffer before the call, the size of the value after it.
        DWORD size = c.room;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size), c.status)
            << c.name << " in " << c.room;
        EXPECT_EQ(size, c.reportedSize) << c.name << " in " << c.room;
        EXPECT_EQ(type, c.type) << c.name;
        if (c.status == ERROR_SUCCESS) { EXPECT_EQ(std::string(buffer, size), c.data) << c.name; }
    }
}

TEST_F(RegistryTest, SubkeysAreCountedAndEnumerated) {
    DWORD subkeys = 0, longest = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    // The longest name, SecondKey, is counted without its NUL, so a caller sizing a buffer from it
    // must add one.
    EXPECT_EQ(longest, 9u);
    EXPECT_EQ(values, 2u);
    char name[16];
    EXPECT_EQ(RegEnumKeyA(key, 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "First");
    EXPECT_EQ(RegEnumKeyA(key, 1, name, 9), ERROR_MORE_DATA) << "SecondKey needs 10 with its NUL";
    EXPECT_EQ(RegEnumKeyA(key, 1, name, 10), ERROR_SUCCESS);
    EXPECT_STREQ(name, "SecondKey");
    // Indexes run from 0, so 2 is the first past the two subkeys and ends an enumeration.
    EXPECT_EQ(RegEnumKeyA(key, 2, name, sizeof name), ERROR_NO_MORE_ITEMS);
}

// Answers the raw bytes, terminators included, so tests can compare the exact layout. A key that
// does not open and a value that cannot be read give different marker texts; a value over 256
// bytes would give the second. `type` is left alone when the key does not open.
std::string ReadValue(HKEY parent, const char* path, const char* value, DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char buffer[256];
    DWORD size = sizeof buffer;
    LONG status = RegQueryValueExA(key, value, nullptr, type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string(buffer, size) : "<no value>";
}

TEST(AdapterTree, IsBuiltFromTheGivenAdapters) {
    // eth0 carries two addresses, a gateway and a name server, wlan0 one address and neither of
    // those, so both filled and empty settings are covered.
    platform_testing::UseAdapters({
        {"lo", true, {{"127.0.0.1", "255.0.0.0"}}, "", ""},
        {"eth0", false, {{"192.168.1.10", "255.255.255.0"}, {"10.0.0.5", "255.0.0.0"}}, "192.168.1.1", "192.168.1.53"},
        {"wlan0", false, {{"172.16.0.2", "255.255.0.0"}}, "", ""},
    });
    const char* services = "SYSTEM\\CurrentControlSet\\Services";
    HKEY adapters = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters", 0,
                            KEY_READ, &adapters),
              ERROR_SUCCESS);
    DWORD count = 0;
    RegQueryInfoKeyA(adapters, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    EXPECT_EQ(count, 2u) << "loopback is left out";
    char name[128];
    ASSERT_EQ(RegEnumKeyA(adapters, 0, name, sizeof name), ERROR_SUCCESS);
    const std::string eth0Key = platform_testing::AdapterKey("eth0");
    EXPECT_EQ(name, eth0Key) << "keyed as Windows keys adapters, by a GUID-like name";
    const std::string config = ReadValue(adapters, name, "IpConfig");
    // IpConfig is a list with one entry: one NUL ends the path and another ends the list.
    EXPECT_EQ(config, "Tcpip\\Parameters\\Interfaces\\" + eth0Key + std::string("\0\0", 2));
    RegCloseKey(adapters);

    HKEY servicesKey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, services, 0, KEY_READ, &servicesKey), ERROR_SUCCESS);
    // Reading the list as a C string stops at the first NUL, which leaves just the path, relative
    // to the Services key. The pointer is into `config`, which must stay alive.
    const char* eth0 = config.c_str();
    DWORD type = 0;
    // 12 + 1 + 8 + 1 + 1 = 23 bytes. The literal is split after \0 because \010 would be read as a
    // single octal escape; the masks below are split for the same reason.
    EXPECT_EQ(ReadValue(servicesKey, eth0, "IPAddress", &type), std::string("192.168.1.10\0"
                                                                            "10.0.0.5\0\0",
                                                                            23));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(ReadValue(servicesKey, eth0, "SubnetMask"), std::string("255.255.255.0\0"
                                                                      "255.0.0.0\0\0",
                                                                      25));
    EXPECT_EQ(ReadValue(servicesKey, eth0, "DefaultGateway"), std::string("192.168.1.1\0\0", 13));
    // Also 13 bytes, but made up differently: 12 characters and one NUL, as this is a single text
    // and the gateway above is a list of 11 characters and two NULs.
    EXPECT_EQ(ReadValue(servicesKey, eth0, "NameServer", &type), std::string("192.168.1.53\0", 13));
    EXPECT_EQ(type, REG_SZ);
    const std::string wlan0Path = "Tcpip\\Parameters\\Interfaces\\" + platform_testing::AdapterKey("wlan0");
    const char* wlan0 = wlan0Path.c_str();
    // Without a gateway the value is still there, holding a lone NUL, whereas a missing name
    // server leaves no value at all.
    EXPECT_EQ(ReadValue(servicesKey, wlan0, "DefaultGateway"), std::string("\0", 1)) << "no gateway";
    EXPECT_EQ(ReadValue(servicesKey, wlan0, "NameServer"), "<no value>");
    RegCloseKey(servicesKey);
    platform_testing::RestoreLiveRegistry();
}

TEST(AdapterTree, SystemFilesAreParsed) {
    // Addresses are hexadecimal with the lowest byte first: 0101A8C0 holds C0, A8, 01, 01 from its
    // end, which is 192.168.1.1. Of the three routes only the first counts: the second has a
    // destination other than 0, and the third is a default route with no gateway.
    const std::string route =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
    const auto gateways = platform_testing::ParseDefaultGateways(route);
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].first, "eth0");
    EXPECT_EQ(gateways[0].second, "192.168.1.1");
    // The comment, the search line and the IPv6 server are passed over, and the first IPv4 server
    // wins over the second.
    EXPECT_EQ(platform_testing::ParseFirstNameServer("# local\nsearch x\nnameserver fe80::1\nnameserver 10.0.0.53\n"
                                                     "nameserver 10.0.0.54\n"),
              "10.0.0.53");
    EXPECT_EQ(platform_testing::ParseFirstNameServer("search x\n"), "");
}

TEST(AdapterTree, LiveTreeListsNoLoopback) {
    // Drops any planted tree, so that the lookups below see the one built from this machine's
    // adapters.
    platform_testing::RestoreLiveRegistry();
    for (const auto& adapter : platform_testing::LiveAdapters()) {
        if (!adapter.loopback) continue;
        std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters\\" +
                           platform_testing::AdapterKey(adapter.name);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    }
}

// Windows writes an adapter's several name servers into one text, separated
// by commas; the live tree does the same with every IPv4 server of resolv.conf.
TEST(AdapterTree, LiveNameServerHoldsEveryServer) {
    // The IPv6 server stands between the two IPv4 ones to show that it is left out without cutting
    // the list short.
    const std::vector<peer::FileMount> mounts = {
        {"/etc/resolv.conf", "search example\nnameserver 10.0.0.53\nnameserver fe80::1\nnameserver 10.0.0.54\n"}};
    peer::ExpectIsolated(mounts, [] {
        const auto adapters = platform_testing::LiveAdapters();
        // A new network namespace has at least its loopback, so an empty list would mean that the
        // loop below checked nothing.
        ASSERT_FALSE(adapters.empty());
        for (const auto& adapter : adapters) EXPECT_EQ(adapter.nameServer, "10.0.0.53,10.0.0.54") << adapter.name;
    });
}

}  // namespace
