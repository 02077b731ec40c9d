#include "datagram/DNS.h"

namespace {
REALstring NoAnswer(REALstring) { return nullptr; }
}  // namespace

MethodDefinition gDNSAddressToNameMethod = {reinterpret_cast<REALproc>(&NoAnswer), nullptr,
                                            "DNSAddressToName(address as String) as String"};
MethodDefinition gDNSNameToAddressMethod = {reinterpret_cast<REALproc>(&NoAnswer), nullptr,
                                            "DNSNameToAddress(name as String) as String"};
