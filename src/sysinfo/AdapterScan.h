// The adapter scan over the registry's TCP/IP keys.
#pragma once

#include <vector>

#include "PluginInterface.h"

// Appends a NetworkInterface object for every adapter whose configuration
// holds an address, a netmask and a gateway, in the order the registry lists
// them; each carries one reference, now the list's. Adapters that cannot be
// read are left out without a word.
void ScanAdapters(std::vector<REALobject>& list);
