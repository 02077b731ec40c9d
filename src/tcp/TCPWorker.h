// The worker thread of an endpoint or a listener: both keep it in peerThread
// with threadId, stopThread and socketEvent beside it, and both run the same
// loop with the same failure policy.
#pragma once

#include <chrono>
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

// Waits at most `timeout` ms at a time on the event object, then serve(true
// when it was signalled), until asked to stop. A failed wait goes to
// waitFailed once per run of failures (the class decides what it reports),
// and the loop sleeps one time-out instead of spinning.
template <class Data, class Serve, class WaitFailed>
void RunWorkerLoop(Data* data, win32::DWORD timeout, Serve serve, WaitFailed waitFailed) {
    bool failing = false;
    while (!data->stopThread.load()) {
        win32::DWORD result = win32::WSAWaitForMultipleEvents(1, &data->socketEvent, win32::FALSE, timeout, win32::FALSE);
        if (data->stopThread.load()) break;
        if (result == win32::WSA_WAIT_FAILED) {
            if (!failing) waitFailed(win32::WSAGetLastError());
            failing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        failing = false;
        serve(result == win32::WSA_WAIT_EVENT_0);
    }
}
