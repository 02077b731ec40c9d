// The stand-ins' test controls on Windows. A control a test uses only for its
// set-up or its leak counts does what Windows allows or nothing: live counts
// answer 0 (nothing to compare, nothing leaks), the looseness switches are
// Windows' own behaviour already. The registry fixture is written into the
// real registry and taken out again. Tests whose assertions need a control
// that Windows lacks are in tests/windows/not-under-wine.txt.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformTesting.h"

namespace platform_testing {

void FailNextStartup(int) {}
void FailEveryStartup(int) {}
void ResetStartup() {}
int StartupCalls() { return 0; }

std::size_t LiveSockets() { return 0; }
std::size_t OpenDescriptors() { return 0; }
std::size_t LiveEvents() { return 0; }
std::size_t OpenKeys() { return 0; }
int WaitingThreads(void*) { return 0; }
std::uint64_t KernelWaits() { return 0; }

void BlockDatagramSends(bool) {}
int BlockedDatagramSends() { return 0; }
std::uint64_t DatagramReceiveCalls() { return 0; }

// Windows gives a closed handle's value out again and may report FD_CLOSE
// with bytes unread: these are how it behaves anyway.
void ReuseHandles(bool) {}
void ReportCloseEarly(bool) {}

void RefuseRawIcmpSockets(bool) {}
std::size_t LiveEchoSockets() { return 0; }

void SetTimerNow(std::uint32_t) {}
void ResetTimer() {}

RegistryValue RegistryValue::String(std::string name, const std::string& text) {
    return RegistryValue{std::move(name), REG_SZ, text + '\0'};
}

RegistryValue RegistryValue::MultiString(std::string name, const std::vector<std::string>& texts) {
    std::string data;
    for (const std::string& text : texts) data += text + '\0';
    data += '\0';
    return RegistryValue{std::move(name), REG_MULTI_SZ, data};
}

namespace {

std::mutex registryMutex;
std::vector<std::string> writtenKeys;  // keys the fixture made, outermost first

void RemoveWrittenKeys() {
    for (auto key = writtenKeys.rbegin(); key != writtenKeys.rend(); ++key)
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, key->c_str());
    writtenKeys.clear();
}

void WriteKey(const std::string& path, const RegistryKey& key) {
    HKEY handle = nullptr;
    DWORD disposition = 0;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                          &disposition) != ERROR_SUCCESS)
        return;
    if (disposition == REG_CREATED_NEW_KEY) writtenKeys.push_back(path);
    for (const RegistryValue& value : key.values)
        ::RegSetValueExA(handle, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                         static_cast<DWORD>(value.data.size()));
    ::RegCloseKey(handle);
    for (const RegistryKey& subkey : key.subkeys) WriteKey(path + "\\" + subkey.name, subkey);
}

}  // namespace

// Windows keeps its own keys beside the fixture's; Wine has no adapter keys
// of its own, so what the fixture writes is what the plugin reads.
void ReplaceRegistry(const RegistryKey& root) {
    std::lock_guard<std::mutex> lock(registryMutex);
    RemoveWrittenKeys();
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters");
    for (const RegistryKey& subkey : root.subkeys) WriteKey(subkey.name, subkey);
}

void RestoreLiveRegistry() {
    std::lock_guard<std::mutex> lock(registryMutex);
    RemoveWrittenKeys();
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
        RegistryKey link{adapter.name, {}, {}};
        link.values.push_back(
            RegistryValue::MultiString("IpConfig", {"Tcpip\\Parameters\\Interfaces\\" + adapter.name}));
        links.push_back(std::move(link));
        std::vector<std::string> addresses, masks, gateways;
        for (const AdapterAddress& address : adapter.addresses) {
            addresses.push_back(address.address);
            masks.push_back(address.mask);
        }
        if (!adapter.gateway.empty()) gateways.push_back(adapter.gateway);
        RegistryKey config{adapter.name, {}, {}};
        config.values.push_back(RegistryValue::MultiString("IPAddress", addresses));
        config.values.push_back(RegistryValue::MultiString("SubnetMask", masks));
        config.values.push_back(RegistryValue::MultiString("DefaultGateway", gateways));
        if (!adapter.nameServer.empty())
            config.values.push_back(RegistryValue::String("NameServer", adapter.nameServer));
        configs.push_back(std::move(config));
    }
    return AdapterTree(std::move(links), std::move(configs));
}

void UseAdapters(const std::vector<Adapter>& adapters) { ReplaceRegistry(BuildAdapterTree(adapters)); }

// The machine's adapters come from the stand-in's scan of Linux; the tests
// that compare with them are Linux's.
std::vector<Adapter> LiveAdapters() { return {}; }
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string&) { return {}; }
std::string ParseFirstNameServer(const std::string&) { return {}; }

}  // namespace platform_testing
