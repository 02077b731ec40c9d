// The globals that registration sets up and the classes use.
#pragma once

// The host's version at registration; 0.0 when the host does not tell it.
extern float gHostVersion;

// True when Windows Sockets is usable. Starts it on the first call only and
// remembers the outcome, also a failure.
bool StartSockets();
