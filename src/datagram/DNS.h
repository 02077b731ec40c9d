// Forward and reverse host-name lookups as global methods.
#pragma once

#include "PluginInterface.h"

extern MethodDefinition gDNSAddressToNameMethod;  // "DNSAddressToName(address as String) as String"
extern MethodDefinition gDNSNameToAddressMethod;  // "DNSNameToAddress(name as String) as String"
