#include "datagram/DNS.h"

#include <cstring>
#include <string>

#include "core/AddressText.h"
#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "platform/WinSock2.h"

using namespace win32;

bool NameToIPv4(const std::string& given, win32::u_long* address) {
    *address = INADDR_NONE;
    std::string name;
    if (!AddressText(given, &name)) return false;
    *address = inet_addr(name.c_str());
    if (*address != INADDR_NONE) return true;
    hostent* entry = gethostbyname(name.c_str());
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
    std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    return true;
}

const char* DottedAddress(uint32_t address) {
    in_addr in{};
    in.s_addr = address;
    return inet_ntoa(in);
}

// The host entry lives in storage of this thread until its next lookup, so
// each answer is copied into its host string at once.
REALstring DNSNameToAddress(REALstring name) {
    in_addr address{};
    if (!NameToIPv4(HostStringText(name), &address.s_addr)) return nullptr;
    const char* dotted = inet_ntoa(address);
    return HostBuildString(dotted, std::strlen(dotted));
}

// A text with a zero byte inside is no address at all, and is not looked up.
REALstring DNSAddressToName(REALstring address) {
    std::string text;
    if (!AddressText(HostStringText(address), &text)) return nullptr;
    const win32::u_long value = inet_addr(text.c_str());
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
