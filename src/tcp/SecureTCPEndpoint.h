// SecureTCPEndpoint: a TCPEndpoint whose bytes travel over TLS. Its own
// members are the settings of its sessions and what a handshake agreed.
#pragma once

#include "PluginInterface.h"

extern ClassDefinition gSecureTCPEndpointClass;
