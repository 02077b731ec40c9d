// The one order in which the plugin's registrations reach the host, as keys
// "class NAME", "method DECLARATION" and "extension NAME". Shared by the
// registration test and the Windows smoke host.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string> kRegistrationOrder = {
    "method TSErrorToString(errCode as Integer) as String",
    "class ConnectionRequest",
    "class DDPAddress",
    "class NBPAddress",
    "class DDPNBPAddress",
    "class TavrelStream",
    "class Datagram",
    "class UDPDatagram",
    "class DDPDatagram",
    "method GetUDPDatagramPoolSize() as Integer",
    "method SetUDPDatagramPoolSize(poolSize as Integer)",
    "method GetDDPDatagramPoolSize() as Integer",
    "method SetDDPDatagramPoolSize(poolSize as Integer)",
    "class TCPEndpoint",
    "class TCPListener",
    "class UDPEndpoint",
    "class ICMPPing",
    "method DNSAddressToName(address as String) as String",
    "method DNSNameToAddress(name as String) as String",
    "method TSPoll",
    "class ADSPEndpoint",
    "class ADSPListener",
    "class DDPEndpoint",
    "class AppleTalkBrowser",
    "class AppleTalkInfo",
    "class NetworkInterface",
    "extension SystemClass",
    "class SecureTCPEndpoint",
};
