/*
 * Parses registry texts with inet_addr and writes them back through DottedAddress, so the results
 * come out in one dotted form.
 */
#include "sysinfo/AdapterAddresses.h"

#include "datagram/DNS.h"
#include "platform/WinSock2.h"

namespace {

std::string Dotted(win32::u_long address) {
    const char* text = DottedAddress(address);
    return text ? std::string(text) : std::string();
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

std::string BroadcastAddressText(const char* address, const char* netmask) {
    const win32::u_long mask = win32::inet_addr(netmask);
    const win32::u_long host = win32::inet_addr(address);
    return Dotted((host & mask) | ~mask);
}

std::vector<std::string> NameServerTexts(const char* text) {
    std::vector<std::string> servers;
    const char* p = text;
    while (*p != '\0') {
        while (IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !IsSeparator(*p)) ++p;
        if (p == start) continue;
        const std::string part(start, p);
        // INADDR_NONE is what inet_addr answers for anything but an address.
        const win32::u_long address = win32::inet_addr(part.c_str());
        if (address != win32::INADDR_NONE) servers.push_back(Dotted(address));
    }
    return servers;
}
