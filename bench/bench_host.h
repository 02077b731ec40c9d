// The host that the benchmarks of host calls share.
#pragma once

#include "Host.h"
#include "PluginMain.h"

// One host and one plugin registration per process, as a real host does; the
// plugin's caches would not survive a second host.
inline tavrel::host::Host& SharedHost() {
    static tavrel::host::Host* host = [] {
        auto* h = new tavrel::host::Host();
        h->LoadEntry(&REALPluginMain);
        return h;
    }();
    return *host;
}
