// The registry's default contents: the TCP/IP adapter keys Windows keeps, made
// from this machine's IPv4 adapters (getifaddrs, /proc/net/route, /etc/resolv.conf)
// as they are at the moment a key is opened. An adapter's "NameServer" holds all
// of the machine's name servers, as Windows writes several: one text, the
// addresses separated by commas. Each adapter is keyed by a GUID-like name made
// from its interface name, as Windows keys adapters by GUID: an interface name
// may hold a backslash, which the registry takes for a separator.
#include "platform/LinuxNet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/PlatformTesting.h"

namespace platform_testing {
namespace {

constexpr const char* kInterfacesConfig = "Tcpip\\Parameters\\Interfaces\\";
constexpr unsigned kRouteGatewayFlag = 0x2;  // RTF_GATEWAY

std::string Dotted(const ::in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(lnx::kAfInet, &address, text, sizeof text);
    return text;
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An alias label ("eth0:1") belongs to its adapter.
std::string AdapterName(const char* label) {
    std::string name = label;
    return name.substr(0, name.find(':'));
}

Adapter& AdapterNamed(std::vector<Adapter>& adapters, const std::string& name) {
    for (Adapter& adapter : adapters)
        if (adapter.name == name) return adapter;
    adapters.push_back(Adapter{name, false, {}, {}, {}});
    return adapters.back();
}

// FNV-1a over the name, from a given offset basis.
std::uint64_t NameHash(const std::string& name, std::uint64_t hash) {
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

std::string AdapterKey(const std::string& name) {
    const std::uint64_t high = NameHash(name, 0xcbf29ce484222325ull);
    const std::uint64_t low = NameHash(name, 0x84222325cbf29ce4ull);
    char text[40] = {};
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

RegistryKey AdapterTree(std::vector<RegistryKey> links, std::vector<RegistryKey> configs) {
    RegistryKey parameters{"Parameters", {}, {}};
    parameters.subkeys.push_back(RegistryKey{"Adapters", {}, std::move(links)});
    parameters.subkeys.push_back(RegistryKey{"Interfaces", {}, std::move(configs)});
    RegistryKey tcpip{"Tcpip", {}, {std::move(parameters)}};
    RegistryKey services{"Services", {}, {std::move(tcpip)}};
    RegistryKey control{"CurrentControlSet", {}, {std::move(services)}};
    RegistryKey root;
    root.subkeys.push_back(RegistryKey{"SYSTEM", {}, {std::move(control)}});
    return root;
}

RegistryKey BuildAdapterTree(const std::vector<Adapter>& adapters) {
    std::vector<RegistryKey> links, configs;
    for (const Adapter& adapter : adapters) {
        if (adapter.loopback || adapter.addresses.empty()) continue;
        const std::string key = AdapterKey(adapter.name);
        RegistryKey link{key, {}, {}};
        link.values.push_back(RegistryValue::MultiString("IpConfig", {kInterfacesConfig + key}));
        links.push_back(std::move(link));
        std::vector<std::string> addresses, masks, gateways;
        for (const AdapterAddress& address : adapter.addresses) {
            addresses.push_back(address.address);
            masks.push_back(address.mask);
        }
        if (!adapter.gateway.empty()) gateways.push_back(adapter.gateway);
        RegistryKey config{key, {}, {}};
        config.values.push_back(RegistryValue::MultiString("IPAddress", addresses));
        config.values.push_back(RegistryValue::MultiString("SubnetMask", masks));
        config.values.push_back(RegistryValue::MultiString("DefaultGateway", gateways));
        if (!adapter.nameServer.empty())
            config.values.push_back(RegistryValue::String("NameServer", adapter.nameServer));
        configs.push_back(std::move(config));
    }
    return AdapterTree(std::move(links), std::move(configs));
}

std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string& routeText) {
    std::vector<std::pair<std::string, std::string>> gateways;
    std::istringstream lines(routeText);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        char name[IF_NAMESIZE + 1] = {};
        unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
        int refs = 0, use = 0, metric = 0;
        if (std::sscanf(line.c_str(), "%16s %x %x %x %d %d %d %x", name, &destination, &gateway, &flags, &refs, &use,
                        &metric, &mask) != 8)
            continue;
        if (destination != 0 || mask != 0 || (flags & kRouteGatewayFlag) == 0) continue;
        bool known = std::any_of(gateways.begin(), gateways.end(), [&](const auto& g) { return g.first == name; });
        if (known) continue;
        ::in_addr address{};
        address.s_addr = gateway;  // the file shows the address as it lies in memory
        gateways.emplace_back(name, Dotted(address));
    }
    return gateways;
}

namespace {

// Every IPv4 name server of a resolv.conf text, in its order.
std::vector<std::string> NameServers(const std::string& resolvText) {
    std::vector<std::string> servers;
    std::istringstream lines(resolvText);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        if (!(words >> keyword >> value) || keyword != "nameserver") continue;
        ::in_addr address{};
        if (::inet_pton(lnx::kAfInet, value.c_str(), &address) == 1) servers.push_back(value);
    }
    return servers;
}

// Windows keeps several name servers of an adapter in one text, separated by commas.
std::string NameServerText(const std::string& resolvText) {
    std::string text;
    for (const std::string& server : NameServers(resolvText)) text += (text.empty() ? "" : ",") + server;
    return text;
}

}  // namespace

std::string ParseFirstNameServer(const std::string& resolvText) {
    const std::vector<std::string> servers = NameServers(resolvText);
    return servers.empty() ? std::string() : servers.front();
}

std::vector<Adapter> LiveAdapters() {
    std::vector<Adapter> adapters;
    ::ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return adapters;
    for (const ::ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != lnx::kAfInet) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        Adapter& adapter = AdapterNamed(adapters, AdapterName(entry->ifa_name));
        adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        const auto* address = reinterpret_cast<const ::sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const ::sockaddr_in*>(entry->ifa_netmask);
        adapter.addresses.push_back(
            AdapterAddress{Dotted(address->sin_addr), mask != nullptr ? Dotted(mask->sin_addr) : "0.0.0.0"});
    }
    ::freeifaddrs(list);
    const auto gateways = ParseDefaultGateways(ReadFile("/proc/net/route"));
    const std::string nameServer = NameServerText(ReadFile("/etc/resolv.conf"));
    for (Adapter& adapter : adapters) {
        for (const auto& [name, gateway] : gateways)
            if (name == adapter.name) adapter.gateway = gateway;
        adapter.nameServer = nameServer;
    }
    return adapters;
}

}  // namespace platform_testing
