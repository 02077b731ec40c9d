// The library's entry and the globals that registration sets up.
#pragma once

#include "PluginInterface.h"
#include "core/Export.h"

// The host's version at registration; 0.0 when the host does not tell it.
extern float gHostVersion;

// True when Windows Sockets is usable. Starts it on the first call only and
// remembers the outcome, also a failure.
bool StartSockets();

void PluginEntry();

extern "C" TAVREL_EXPORT void REALPluginMain(REALResolver resolver);
