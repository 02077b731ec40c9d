// Registration records hold every entry point as a REALproc; the host casts
// it back to the type its declaration gives. Event handlers come back the
// same way, so calling one casts it to the event's declared arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "PluginInterface.h"

// The host calls the plugin as plain C functions: a C++ exception must never
// cross into it, where nothing can catch it and the process dies. Every
// function the host calls (members, global methods, constructors and
// destructors) is registered through HostBoundary, which stops whatever its
// body let through and answers the zero of the result type (False, Nil, 0).
// Members catch themselves where a failure can be reported as it should
// (Error -3211, a False, with what they began undone); this is the last line.
template <class R>
R BoundaryFallback() {
    if constexpr (!std::is_void_v<R>) return R{};
}

template <auto F>
struct HostBoundary;

template <class R, class... A, R (*F)(A...)>
struct HostBoundary<F> {
    static R Call(A... args) noexcept {
        try {
            return F(args...);
        } catch (...) { return BoundaryFallback<R>(); }
    }
};

// A function the host calls, with its own type (constructors, destructors).
#define HostCallable(function) (&HostBoundary<function>::Call)

template <class F>
REALproc ToREALproc(F function) {
    return reinterpret_cast<REALproc>(function);
}

// A member or global method's entry, as the registration records hold it.
#define EntryPoint(function) ToREALproc(HostCallable(function))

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
