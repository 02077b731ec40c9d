// The worker thread of an endpoint or a listener: both keep it in peerThread
// with threadId, stopThread and socketEvent beside it.
#pragma once

#include <cstdint>
#include <system_error>
#include <thread>

#include "PluginInterface.h"
#include "core/ErrorCodes.h"
#include "platform/WinSock2.h"

inline constexpr int32_t kNotEnoughMemory = -3211;

// The code to report for an event object that could not be made.
inline int32_t EventFailureCode() {
    int error = win32::WSAGetLastError();
    return error == win32::WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : MapSocketError(error);
}

// False when no thread could be had.
template <class Data>
bool StartWorkerThread(Data* data, void (*worker)(REALobject)) {
    data->stopThread = false;
    try {
        data->peerThread = std::thread(worker, data->hostObject);
    } catch (const std::system_error&) {
        return false;
    }
    data->threadId = data->peerThread.get_id();
    return true;
}

template <class Data>
void StopWorkerThread(Data* data) {
    if (!data->peerThread.joinable()) return;
    data->stopThread = true;
    win32::WSASetEvent(data->socketEvent);  // wakes the wait at once
    data->peerThread.join();
    data->stopThread = false;
    data->threadId = std::thread::id();
    win32::WSAResetEvent(data->socketEvent);
}
