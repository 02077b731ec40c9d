// The class dispatchers that TSPoll hands each record to, by its kind.
#pragma once

#include "core/TavrelSocketEvents.h"

using KindDispatcher = void (*)(SocketEvent* record);

// Indexed by EndpointKind; a null entry raises nothing. Tests may replace an
// entry to watch what the queue hands over.
extern KindDispatcher gKindDispatchers[8];
