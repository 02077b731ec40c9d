// The codes the endpoint and listener engines report for what the I/O
// threads could not have: an event object, a thread, memory.
#pragma once

#include <cstdint>

#include "core/ErrorCodes.h"
#include "platform/WinSock2.h"

inline constexpr int32_t kNotEnoughMemory = -3211;

// The code to report for a Windows Sockets error of the engine's own.
inline int32_t EngineFailureCode(int error) {
    return error == win32::WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : MapSocketError(error);
}

// WSACreateEvent, with memory that runs out reported as Windows does.
inline win32::WSAEVENT CreateEngineEvent() {
    try {
        return win32::WSACreateEvent();
    } catch (...) {
        win32::WSASetLastError(win32::WSA_NOT_ENOUGH_MEMORY);
        return win32::WSA_INVALID_EVENT;
    }
}

// A failed wait's error as the endpoint reports it.
inline int32_t WaitFailureCode(int error) { return error == win32::WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : error; }
