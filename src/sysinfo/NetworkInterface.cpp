/*
 * Keeps one list of adapter objects for the whole process and serves it to scripts through the
 * host's class tables. The first request for the count or for an adapter fills the list through
 * ScanAdapters; a rescan releases the old objects and fills it again. The texts of an adapter sit
 * in an array, and one getter serves its properties by the selector in each table entry.
 */
#include "sysinfo/NetworkInterface.h"

#include <cstddef>
#include <vector>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "sysinfo/AdapterScan.h"

namespace {

// The adapters found by the last scan, in the order found; one reference each.
// Only the script thread touches them.
std::vector<REALobject> gInterfaceList;
bool gInterfacesScanned = false;

NetworkInterfaceData* DataOf(REALobject instance) {
    return InstanceData<NetworkInterfaceData>(instance, gNetworkInterfaceClass);
}

void NetworkInterfaceConstructor(REALobject instance) {
    NetworkInterfaceData* data = DataOf(instance);
    // The scan releases whatever a field holds before it writes to it, so the fields must start
    // out null.
    for (REALstring& field : data->fields) field = nullptr;
}

void NetworkInterfaceDestructor(REALobject instance) {
    NetworkInterfaceData* data = DataOf(instance);
    for (REALstring& field : data->fields) {
        HostUnlockString(field);
        field = nullptr;
    }
}

REALstring GetInterfaceField(REALobject instance, uintptr_t param) {
    REALstring field = param < kInterfaceFieldCount ? DataOf(instance)->fields[param] : nullptr;
    // A field without data, or a selector past the last one, reads as an empty string and not as
    // null.
    if (!field) return HostBuildString("", 0);
    return HostCopyStringRef(field);
}

void ScanNow() {
    // Set before the work, so a scan that finds no adapter still counts as done. A count asked for
    // while the old objects are being released then answers 0 instead of starting a second scan.
    gInterfacesScanned = true;
    // Taken out first: an object's destructor runs inside the unlock.
    std::vector<REALobject> dropped;
    dropped.swap(gInterfaceList);
    for (REALobject object : dropped) HostUnlockObject(object);
    ScanAdapters(gInterfaceList);
}

void ScanOnFirstUse() {
    if (!gInterfacesScanned) ScanNow();
}

int32_t NetworkInterfaceCount(REALobject /*system*/, uintptr_t /*param*/) {
    ScanOnFirstUse();
    return static_cast<int32_t>(gInterfaceList.size());
}

REALobject NetworkInterfaceAt(REALobject /*system*/, int32_t index) {
    ScanOnFirstUse();
    // Indexes start at 0: with three adapters, 0 to 2 are valid, while -1 and 3 give null.
    if (index < 0 || static_cast<std::size_t>(index) >= gInterfaceList.size()) return nullptr;
    REALobject found = gInterfaceList[static_cast<std::size_t>(index)];
    // The list keeps its own reference and the caller gets another, so an adapter a script still
    // holds survives a rescan.
    HostLockObject(found);
    return found;
}

void RescanNetworkInterfaces(REALobject /*system*/) { ScanNow(); }

PropertyDefinition InterfaceProperty(const char* name, InterfaceField field) {
    return PropertyDefinition{
        nullptr, name, "String", 0, EntryPoint(&GetInterfaceField), nullptr, static_cast<uintptr_t>(field),
        nullptr, 0,    nullptr};
}

PropertyDefinition gNetworkInterfaceProperties[] = {
    InterfaceProperty("IPAddress", kIPAddressField),
    InterfaceProperty("IPNetmask", kNetmaskField),
    InterfaceProperty("IPBroadcastAddress", kBroadcastAddressField),
    InterfaceProperty("IPGatewayAddress", kGatewayField),
    InterfaceProperty("IPPrimaryDNS", kPrimaryDNSField),
    InterfaceProperty("IPSecondaryDNS", kSecondaryDNSField),
};

PropertyDefinition gSystemProperties[] = {
    {nullptr, "NetworkInterfaceCount", "Integer", 0, EntryPoint(&NetworkInterfaceCount), nullptr, 0, nullptr, 0,
     nullptr},
};

MethodDefinition gSystemMethods[] = {
    {EntryPoint(&NetworkInterfaceAt), nullptr, "NetworkInterface(index as Integer) as NetworkInterface"},
    {EntryPoint(&RescanNetworkInterfaces), nullptr, "RescanNetworkInterfaces"},
};

}  // namespace

ClassDefinition gNetworkInterfaceClass = {
    kPluginInterfaceVersion,
    "NetworkInterface",
    nullptr,
    sizeof(NetworkInterfaceData),
    0,
    HostCallable(&NetworkInterfaceConstructor),
    HostCallable(&NetworkInterfaceDestructor),
    gNetworkInterfaceProperties,
    CountOf(gNetworkInterfaceProperties),
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

ClassDefinition gSystemClassExtension = {
    kPluginInterfaceVersion,
    "SystemClass",
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
    gSystemProperties,
    CountOf(gSystemProperties),
    gSystemMethods,
    CountOf(gSystemMethods),
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

// Clears only the flag; objects already in the list stay there until the next scan releases them.
void MarkInterfacesNotScanned() { gInterfacesScanned = false; }
