// Forward and reverse host-name lookups as global methods. They block the
// script's thread for the length of the lookup and report failure only by an
// empty answer.
#pragma once

#include <cstdint>
#include <string>

#include "PluginInterface.h"
#include "platform/WinSock2.h"

extern MethodDefinition gDNSAddressToNameMethod;  // "DNSAddressToName(address as String) as String"
extern MethodDefinition gDNSNameToAddressMethod;  // "DNSNameToAddress(name as String) as String"

// The dotted address of a name (a dotted address in any form inet_addr
// takes is used as it is), or nil.
REALstring DNSNameToAddress(REALstring name);
// The official name registered for an address, or nil. A text that is not
// an address reads as 255.255.255.255, as inet_addr answers it.
REALstring DNSAddressToName(REALstring address);

// The IPv4 address (network order) of a name: a dotted address in any form
// inet_addr takes is used as it is, anything else is looked up and the first
// address found is taken. False when neither gives one, or the text is
// refused for a zero byte inside (AddressText); *address is then INADDR_NONE.
bool NameToIPv4(const std::string& name, win32::u_long* address);

// Dotted text of an IPv4 address in network order; the buffer is the thread's.
const char* DottedAddress(uint32_t address);
