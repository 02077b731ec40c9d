// The machine's network adapters: the NetworkInterface class and the three
// members it adds to the host's SystemClass.
#pragma once

#include "PluginInterface.h"

extern ClassDefinition gNetworkInterfaceClass;
// Extension of "SystemClass": NetworkInterfaceCount, NetworkInterface(index),
// RescanNetworkInterfaces.
extern ClassDefinition gSystemClassExtension;

// Registration: the adapter list is scanned on first use.
void MarkInterfacesNotScanned();

// The fields of one adapter, in the order of the properties' selectors.
enum InterfaceField {
    kIPAddressField,
    kNetmaskField,
    kBroadcastAddressField,
    kGatewayField,
    kPrimaryDNSField,
    kSecondaryDNSField,
    kInterfaceFieldCount
};

// Each field is null or holds one reference.
struct NetworkInterfaceData {
    REALstring fields[kInterfaceFieldCount];
};
