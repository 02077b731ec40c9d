// Forward and reverse host-name lookups as global methods. They block the
// script's thread for the length of the lookup and report failure only by an
// empty answer.
#pragma once

#include "PluginInterface.h"

extern MethodDefinition gDNSAddressToNameMethod;  // "DNSAddressToName(address as String) as String"
extern MethodDefinition gDNSNameToAddressMethod;  // "DNSNameToAddress(name as String) as String"

// The dotted address of a name (a dotted address in any form inet_addr
// takes is used as it is), or nil.
REALstring DNSNameToAddress(REALstring name);
// The official name registered for an address, or nil. A text that is not
// an address reads as 255.255.255.255, as inet_addr answers it.
REALstring DNSAddressToName(REALstring address);
