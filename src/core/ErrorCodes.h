// The plugin's error-code space and its messages.
#pragma once

#include <cstdint>

#include "PluginInterface.h"

// Windows Sockets error number to plugin code; -1 for a number it does not know.
int32_t MapSocketError(int32_t error);

// The global method "TSErrorToString(errCode as Integer) as String".
REALstring TSErrorToString(int32_t errCode);

extern MethodDefinition gTSErrorToStringMethod;
