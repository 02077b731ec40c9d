// The plugin's error-code space and its messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"

// Windows Sockets error number to plugin code; -1 for a number it does not know.
int32_t MapSocketError(int32_t error);

// The global method "TSErrorToString(errCode as Integer) as String".
REALstring TSErrorToString(int32_t errCode);

// The codes of the message table in table order, for listings of it; a code
// the table holds twice comes twice (its first message is the one answered).
size_t ErrorTableSize();
int32_t ErrorTableCode(size_t index);

extern MethodDefinition gTSErrorToStringMethod;
