// The library's entry: the composition root that registers every class and
// hands the event queue each subsystem's dispatcher and polling steps.
#pragma once

#include "PluginInterface.h"
#include "core/Export.h"

void PluginEntry();

extern "C" TAVREL_EXPORT void REALPluginMain(REALResolver resolver);
