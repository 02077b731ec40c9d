// Scans registry trees made from arbitrary bytes: adapter names of any length,
// values of any type and size, multi-strings without their final NULs, and
// "IpConfig" paths that lead nowhere or back into the tree. Each run reads
// every adapter as a script would, then lets them go; nothing may crash, and
// no host string, host object or registry handle may be left behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "platform/PlatformTesting.h"

namespace {

using platform_testing::RegistryKey;
using platform_testing::RegistryValue;
using tavrel::host::Host;
using tavrel::host::Object;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "adapter_scan_fuzzer: %s\n", what.c_str());
    std::abort();
}

const char* const kValueNames[] = {"IPAddress", "SubnetMask", "DefaultGateway", "NameServer", "IpConfig", "ipaddress"};
const char* const kProperties[] = {"IPAddress",        "IPNetmask",    "IPBroadcastAddress",
                                   "IPGatewayAddress", "IPPrimaryDNS", "IPSecondaryDNS"};
constexpr size_t kFirstTry = 128;  // bytes the scan tries first; a longer value is read at its size

std::string Name(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return std::to_string(in.ConsumeIntegralInRange(0, 5));
        case 1: return in.ConsumeRandomLengthString(200);  // longer than the scan's first try
        default: return in.ConsumeRandomLengthString(12);
    }
}

std::string Address(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(20);
    std::string text;
    for (int i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(in.ConsumeIntegral<uint8_t>());
    return text;
}

// A multi-string of addresses; maybe without its final NUL or NULs.
std::string Addresses(FuzzedDataProvider& in, char separator) {
    std::string data;
    const int count = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) data += Address(in) + separator;
    data += '\0';
    data.resize(data.size() - in.ConsumeIntegralInRange<size_t>(0, std::min<size_t>(2, data.size())));
    return data;
}

// Paths below Services: to a configuration key, back into the tree, nowhere.
std::string ConfigPath(FuzzedDataProvider& in) {
    static const char* const kPaths[] = {"",
                                         "\\",
                                         "Tcpip",
                                         "Tcpip\\Parameters\\Adapters",
                                         "Tcpip\\Parameters\\Adapters\\0",
                                         "Tcpip\\Parameters\\Interfaces\\",
                                         "..\\Services",
                                         "Tcpip\\\\Parameters\\Interfaces\\1"};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return "Tcpip\\Parameters\\Interfaces\\" + Name(in);
        case 1: return kPaths[in.ConsumeIntegralInRange<size_t>(0, std::size(kPaths) - 1)];
        case 2: return std::string(in.ConsumeIntegralInRange(4090, 4100), 'k');
        default: return in.ConsumeRandomLengthString(64);
    }
}

// Data for a value: mostly what the scan expects, sometimes anything.
std::string Data(FuzzedDataProvider& in, const std::string& usual) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 7: return Addresses(in, ',');
        case 6: return std::string(in.ConsumeIntegralInRange<size_t>(kFirstTry - 2, kFirstTry + 2), '1');
        case 5: return in.ConsumeRandomLengthString(300);
        case 4: return std::string();
        case 3: return usual.substr(0, usual.size() - std::min<size_t>(usual.size(), in.ConsumeIntegralInRange(0, 2)));
        default: return usual;
    }
}

RegistryValue MakeValue(FuzzedDataProvider& in, const std::string& name, const std::string& usual) {
    RegistryValue value;
    value.name = in.ConsumeIntegralInRange(0, 15) == 15 ? in.ConsumeRandomLengthString(10) : name;
    value.type = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegral<uint32_t>() : 7u;
    value.data = Data(in, usual);
    return value;
}

// The values an adapter's configuration usually has, each perhaps missing or
// malformed, and perhaps some others.
RegistryKey Config(FuzzedDataProvider& in, int index) {
    RegistryKey key{in.ConsumeIntegralInRange(0, 7) == 7 ? Name(in) : std::to_string(index), {}, {}};
    const std::string usual[] = {Addresses(in, '\0'), Addresses(in, '\0'), Addresses(in, '\0'),
                                 Address(in) + "," + Address(in) + std::string(1, '\0')};
    for (size_t i = 0; i < std::size(usual); ++i)
        if (in.ConsumeIntegralInRange(0, 7) != 7) key.values.push_back(MakeValue(in, kValueNames[i], usual[i]));
    const int others = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < others; ++i)
        key.values.push_back(
            MakeValue(in, kValueNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kValueNames) - 1)], ""));
    return key;
}

// An adapter's link, usually to the configuration of the same index.
RegistryKey Link(FuzzedDataProvider& in, int index) {
    RegistryKey key{in.ConsumeIntegralInRange(0, 7) == 7 ? Name(in) : "{adapter-" + std::to_string(index) + "}",
                    {},
                    {}};
    const std::string path = in.ConsumeIntegralInRange(0, 3) != 3
                                 ? "Tcpip\\Parameters\\Interfaces\\" + std::to_string(index)
                                 : ConfigPath(in);
    if (in.ConsumeIntegralInRange(0, 7) != 7) key.values.push_back(MakeValue(in, "IpConfig", path + '\0' + '\0'));
    return key;
}

RegistryKey Tree(FuzzedDataProvider& in, int& links) {
    std::vector<RegistryKey> adapters, interfaces;
    links = 6 - in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < links; ++i) adapters.push_back(Link(in, i));
    const int configs = 6 - in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < configs; ++i) interfaces.push_back(Config(in, i));
    RegistryKey root = platform_testing::AdapterTree(std::move(adapters), std::move(interfaces));
    if (in.ConsumeIntegralInRange(0, 15) == 15) {  // now and then no Adapters key at all
        RegistryKey* parameters = &root;
        for (const char* name : {"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters"})
            parameters = &*std::find_if(parameters->subkeys.begin(), parameters->subkeys.end(),
                                        [name](const RegistryKey& key) { return key.name == name; });
        std::erase_if(parameters->subkeys, [](const RegistryKey& key) { return key.name == "Adapters"; });
    }
    return root;
}

Host& TheHost() {
    static Host* host = [] {
        auto* made = new Host();
        made->LoadEntry(&REALPluginMain);
        return made;
    }();
    return *host;
}

// The properties the plugin works out itself instead of copying a value.
bool Derived(const std::string& property) {
    return property == "IPBroadcastAddress" || property == "IPPrimaryDNS" || property == "IPSecondaryDNS";
}

bool Dotted(const std::string& text) {
    unsigned a, b, c, d;
    char end;
    return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4;
}

// The longest value data of a tree: no property copied from a value is longer.
size_t LongestValue(const RegistryKey& key) {
    size_t longest = 0;
    for (const auto& value : key.values) longest = std::max(longest, value.data.size());
    for (const auto& sub : key.subkeys) longest = std::max(longest, LongestValue(sub));
    return longest;
}

void ReadEverything(Host& host, const Object& system, int links, size_t longest) {
    const int count = host.Get(system, "NetworkInterfaceCount").AsInteger();
    if (count < 0 || count > links) Fail("more adapters than links");
    for (int i = -1; i <= count; ++i) {
        const Object adapter = host.Call(system, "NetworkInterface", {i}).AsObject();
        if (adapter.IsNil() != (i < 0 || i == count)) Fail("index bounds");
        if (adapter.IsNil()) continue;
        for (const char* property : kProperties) {
            const std::string value = host.Get(adapter, property).AsString();
            if (value.size() > longest) Fail(std::string(property) + " longer than any value of the registry");
            if (Derived(property) && !value.empty() && !Dotted(value))
                Fail(std::string(property) + " is not a dotted address: " + value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Host& host = TheHost();
    host.MarkBaseline();
    {
        int links = 0;
        const RegistryKey root = Tree(in, links);
        platform_testing::ReplaceRegistry(root);
        Object system = host.System();
        Object kept;  // an adapter the script still holds across the next scan
        const int scans = in.ConsumeIntegralInRange(1, 3);
        for (int scan = 0; scan < scans; ++scan) {
            host.Call(system, "RescanNetworkInterfaces");
            ReadEverything(host, system, links, LongestValue(root));
            if (in.ConsumeBool()) kept = host.Call(system, "NetworkInterface", {0}).AsObject();
        }
        if (!kept.IsNil()) (void)host.Get(kept, "IPAddress");
        platform_testing::ReplaceRegistry(RegistryKey{});
        host.Call(system, "RescanNetworkInterfaces");
        if (host.Get(system, "NetworkInterfaceCount").AsInteger() != 0) Fail("an empty registry lists adapters");
    }
    if (platform_testing::OpenKeys() != 0) Fail("a registry key was left open");
    if (!host.LiveSinceBaseline().Empty()) Fail("left behind: " + host.LiveSinceBaseline().ToString());
    return 0;
}
