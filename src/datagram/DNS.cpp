#include "datagram/DNS.h"

#include <cstring>
#include <string>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "platform/WinSock2.h"

using namespace win32;

// The host entry lives in storage of this thread until its next lookup, so
// each answer is copied into its host string at once.
REALstring DNSNameToAddress(REALstring name) {
    const std::string text = HostStringText(name);
    in_addr address{};
    address.s_addr = inet_addr(text.c_str());
    if (address.s_addr == INADDR_NONE) {
        hostent* entry = gethostbyname(text.c_str());
        if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return nullptr;
        std::memcpy(&address.s_addr, entry->h_addr_list[0], sizeof address.s_addr);
    }
    const char* dotted = inet_ntoa(address);
    return HostBuildString(dotted, std::strlen(dotted));
}

REALstring DNSAddressToName(REALstring address) {
    const win32::u_long value = inet_addr(HostStringText(address).c_str());
    hostent* entry = gethostbyaddr(reinterpret_cast<const char*>(&value), sizeof value, AF_INET);
    if (!entry || !entry->h_name) {
        WSAGetLastError();  // the reason is not kept
        return nullptr;
    }
    return HostBuildString(entry->h_name, std::strlen(entry->h_name));
}

MethodDefinition gDNSAddressToNameMethod = {EntryPoint(&DNSAddressToName), nullptr,
                                            "DNSAddressToName(address as String) as String"};
MethodDefinition gDNSNameToAddressMethod = {EntryPoint(&DNSNameToAddress), nullptr,
                                            "DNSNameToAddress(name as String) as String"};
