// Registration records hold every entry point as a REALproc; the host casts
// it back to the type its declaration gives.
#pragma once

#include "PluginInterface.h"

template <class F>
REALproc EntryPoint(F function) {
    return reinterpret_cast<REALproc>(function);
}
