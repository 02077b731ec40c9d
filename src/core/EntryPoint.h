// Registration records hold every entry point as a REALproc; the host casts
// it back to the type its declaration gives. Event handlers come back the
// same way, so calling one casts it to the event's declared arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"

template <class F>
REALproc EntryPoint(F function) {
    return reinterpret_cast<REALproc>(function);
}

// Calls a handler of no arguments (or of one code) when the script has one.
inline void RaiseEvent(REALproc handler, REALobject object) {
    if (handler) reinterpret_cast<void (*)(REALobject)>(handler)(object);
}

inline void RaiseEventWithCode(REALproc handler, REALobject object, int32_t code) {
    if (handler) reinterpret_cast<void (*)(REALobject, int32_t)>(handler)(object, code);
}

// The member count of a class table, taken from its array.
template <class T, std::size_t N>
constexpr uint32_t CountOf(T (&)[N]) {
    return static_cast<uint32_t>(N);
}
