#include "sysinfo/AdapterScan.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/HostServices.h"
#include "platform/WinRegistry.h"
#include "sysinfo/AdapterAddresses.h"
#include "sysinfo/NetworkInterface.h"

namespace {

using win32::DWORD;
using win32::HKEY;

constexpr const char* kAdaptersPath = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters";
constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";
constexpr DWORD kAdapterNameRoom = 127;  // characters, the NUL included
constexpr DWORD kValueRoom = 128;        // bytes tried first; a longer value is read at its size
constexpr int kValueAttempts = 4;        // reads of a value that keeps growing between them
constexpr DWORD kConfigPathRoom = 4096;  // bytes of "IpConfig"

// A registry key closed when it goes out of scope.
class OpenKey {
public:
    OpenKey(HKEY parent, const char* path) {
        if (win32::RegOpenKeyExA(parent, path, 0, win32::KEY_READ, &key_) != win32::ERROR_SUCCESS) key_ = nullptr;
    }
    ~OpenKey() {
        if (key_) win32::RegCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    explicit operator bool() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The field becomes the value's bytes exactly as stored (NULs included), or
// stays null for a value without data. False when the value is missing.
// A value of any length is read whole: a machine with many name servers or
// addresses keeps them all, and the adapter stays listed.
bool ReadAdapterValue(HKEY key, const char* valueName, REALstring& field) {
    HostUnlockString(field);
    field = nullptr;
    std::vector<unsigned char> buffer(kValueRoom);
    for (int attempt = 0; attempt < kValueAttempts; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const win32::LONG status = win32::RegQueryValueExA(key, valueName, nullptr, nullptr, buffer.data(), &size);
        if (status == win32::ERROR_MORE_DATA && size > buffer.size()) {
            buffer.resize(size);  // the size it needs, reported
            continue;
        }
        if (status != win32::ERROR_SUCCESS) return false;
        if (size != 0) field = HostBuildString(buffer.data(), size);
        return true;
    }
    return false;
}

// A field's text up to its first NUL; a null field reads as empty.
std::string TextOf(REALstring field) {
    const char* text = HostStringGetCString(field);
    return text ? std::string(text) : std::string();
}

void SetField(REALstring& field, const std::string& text) {
    HostUnlockString(field);
    field = text.empty() ? nullptr : HostBuildString(text.data(), text.size());
}

// "NameServer" holds every server of the adapter in one text: the first goes
// to the primary field, the second to the secondary one.
void ReadNameServers(HKEY config, NetworkInterfaceData* data) {
    REALstring& primary = data->fields[kPrimaryDNSField];
    if (!ReadAdapterValue(config, "NameServer", primary) || !primary) return;
    const std::vector<std::string> servers = NameServerTexts(TextOf(primary).c_str());
    SetField(primary, servers.empty() ? std::string() : servers[0]);
    SetField(data->fields[kSecondaryDNSField], servers.size() > 1 ? servers[1] : std::string());
}

// An address or netmask without data gives no broadcast address.
void ComputeBroadcast(NetworkInterfaceData* data) {
    REALstring address = data->fields[kIPAddressField];
    REALstring netmask = data->fields[kNetmaskField];
    if (!address || !netmask) return;
    SetField(data->fields[kBroadcastAddressField],
             BroadcastAddressText(TextOf(address).c_str(), TextOf(netmask).c_str()));
}

void AddAdapterInterface(HKEY config, std::vector<REALobject>& list) {
    REALobject instance = HostPluginNewInstance("NetworkInterface");
    if (!instance) return;  // the host made none: this adapter is not listed
    auto* data = InstanceData<NetworkInterfaceData>(instance, gNetworkInterfaceClass);
    if (!ReadAdapterValue(config, "IPAddress", data->fields[kIPAddressField]) ||
        !ReadAdapterValue(config, "SubnetMask", data->fields[kNetmaskField]) ||
        !ReadAdapterValue(config, "DefaultGateway", data->fields[kGatewayField])) {
        HostUnlockObject(instance);
        return;
    }
    // Memory that runs out (the texts, the list) leaves this adapter out,
    // as one the host could not make.
    try {
        ReadNameServers(config, data);
        ComputeBroadcast(data);
        list.push_back(instance);
    } catch (...) { HostUnlockObject(instance); }
}

// The configuration key an adapter's "IpConfig" names below Services.
void ScanAdapter(HKEY adapters, HKEY services, DWORD index, std::vector<REALobject>& list) {
    char name[kAdapterNameRoom + 1] = {};
    if (win32::RegEnumKeyA(adapters, index, name, kAdapterNameRoom) != win32::ERROR_SUCCESS) return;
    char path[kConfigPathRoom + 1] = {};
    {
        OpenKey adapter(adapters, name);
        if (!adapter) return;
        DWORD size = kConfigPathRoom;
        if (win32::RegQueryValueExA(adapter.get(), "IpConfig", nullptr, nullptr, reinterpret_cast<unsigned char*>(path),
                                    &size) != win32::ERROR_SUCCESS)
            return;
        // Data without a NUL of its own ends where the data ends.
        path[size < kConfigPathRoom ? size : kConfigPathRoom] = '\0';
    }
    OpenKey config(services, path);
    if (!config) return;
    AddAdapterInterface(config.get(), list);
}

}  // namespace

void ScanAdapters(std::vector<REALobject>& list) {
    OpenKey adapters(win32::HKEY_LOCAL_MACHINE, kAdaptersPath);
    if (!adapters) return;
    OpenKey services(win32::HKEY_LOCAL_MACHINE, kServicesPath);
    if (!services) return;
    DWORD count = 0;
    if (win32::RegQueryInfoKeyA(adapters.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr) != win32::ERROR_SUCCESS)
        return;
    for (DWORD index = 0; index < count; ++index) ScanAdapter(adapters.get(), services.get(), index, list);
}
