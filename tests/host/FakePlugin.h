// A small plugin, linked into the host's tests, that uses every host service
// the way a real plugin does, and a few ways a faulty one would.
#pragma once

#include <string>
#include <vector>

#include "PluginInterface.h"

namespace fake {

void PluginMain(REALResolver resolver);
// Registers a class whose super class does not exist.
void BadPluginMain(REALResolver resolver);

// Constructor and destructor calls, in order ("Gadget+", "SubGadget-", ...).
std::vector<std::string>& Log();

struct GadgetData {
    REALobject self;
    REALstring name;
    int32_t count;
    double ratio;
    bool flag;
    int32_t serial;
    float scale;
    REALobject buddy;
    REALstring label;  // direct field, kept by the host
    int32_t position;
    REALproc onFired;
    REALproc onOpen;
    REALproc onClose;
};

struct SubGadgetData {
    int32_t level;
    REALproc onDeep;
};

}  // namespace fake
