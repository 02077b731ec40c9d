// The addresses an adapter's configuration derives from its registry texts.
#pragma once

#include <string>
#include <vector>

// The dotted broadcast address of the first address and netmask of the two
// texts (each read up to its first NUL), as inet_addr and inet_ntoa see them.
std::string BroadcastAddressText(const char* address, const char* netmask);

// The name servers of a "NameServer" text, in its order, each in dotted form.
// Windows separates several with commas (older versions with spaces); parts
// that are not addresses are left out.
std::vector<std::string> NameServerTexts(const char* text);
