// The worker thread of an endpoint or a listener: both keep it in peerThread
// with threadId, stopThread and socketEvent beside it, and both run the same
// loop with the same failure policy. The threads come from WorkerPool.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "PluginInterface.h"
#include "core/ErrorCodes.h"
#include "platform/WinSock2.h"
#include "tcp/WorkerPool.h"

inline constexpr int32_t kNotEnoughMemory = -3211;

// Between two tries of a wait that failed.
inline constexpr uint32_t kFailedWaitPause = 10;  // milliseconds

// The code to report for an event object that could not be made.
inline int32_t EventFailureCode() {
    int error = win32::WSAGetLastError();
    return error == win32::WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : MapSocketError(error);
}

// WSACreateEvent, with memory that runs out reported as Windows does.
inline win32::WSAEVENT CreateWorkerEvent() {
    try {
        return win32::WSACreateEvent();
    } catch (...) {
        win32::WSASetLastError(win32::WSA_NOT_ENOUGH_MEMORY);
        return win32::WSA_INVALID_EVENT;
    }
}

// A failed wait's error as the endpoint reports it.
inline int32_t WaitFailureCode(int error) { return error == win32::WSA_NOT_ENOUGH_MEMORY ? kNotEnoughMemory : error; }

// Set after the release, so the wait it ends is the released one's; it stays
// set until that worker has left its wait (setting it again changes nothing).
// Until then the worker sleeps on, unless its socket stirs.
template <class Data>
void WakeReleasedWorker(Data* data) {
    if (data->leavingThread) win32::WSASetEvent(data->socketEvent);
}

// A released worker may still be inside its wait on socketEvent: a new worker
// must not start on that event before it left (the new one resets the event,
// which could keep the old one asleep).
template <class Data>
void AwaitLeavingWorker(Data* data) {
    if (!data->leavingThread) return;
    WakeReleasedWorker(data);
    AwaitWorkerEnd(data->leavingThread);
    data->leavingThread = PooledWorker{};
    win32::WSAResetEvent(data->socketEvent);  // it was left set for the one that left
}

// False when no thread could be had.
template <class Data>
bool StartWorkerThread(Data* data, WorkerRoutine worker) {
    AwaitLeavingWorker(data);
    data->stopThread = false;
    data->peerThread = StartPooledWorker(worker, data->hostObject, &data->threadId);
    return static_cast<bool>(data->peerThread);
}

// When a released worker is woken. Later: once the caller has handed it its
// leaving tasks (WakeReleasedWorker), so that it does not leave before and
// the caller does not end up doing them itself, after paying for the wake.
enum class Wake { kNow, kLater };

// A worker asleep in its wait, or about to wait again, is released: it leaves
// when it wakes, without this thread waiting for it to be scheduled. One that
// stays busy serving is asked to stop and awaited.
template <class Data>
void StopWorkerThread(Data* data, Wake wake = Wake::kNow) {
    if (!data->peerThread) return;
    PooledWorker worker = std::exchange(data->peerThread, PooledWorker{});
    data->threadId = std::thread::id();
    if (ReleaseWorkerOnceWaiting(worker)) {
        data->leavingThread = std::move(worker);
        if (wake == Wake::kNow) WakeReleasedWorker(data);
        return;
    }
    data->stopThread = true;
    win32::WSASetEvent(data->socketEvent);  // ends the wait, whoever wins below
    if (ReleaseWaitingWorker(worker)) {
        // The event stays set until the released worker has left its wait.
        data->leavingThread = std::move(worker);
    } else {
        AwaitWorkerEnd(worker);
        win32::WSAResetEvent(data->socketEvent);
    }
    data->stopThread = false;
}

// The destructor's last step: the event object goes, or is left to a released
// worker still inside its wait on it, to close once it left.
inline void CloseEventTask(std::uintptr_t event) { win32::WSACloseEvent(reinterpret_cast<win32::WSAEVENT>(event)); }

template <class Data>
void CloseWorkerEvent(Data* data) {
    win32::WSAEVENT event = data->socketEvent;
    data->socketEvent = win32::WSA_INVALID_EVENT;
    if (event == win32::WSA_INVALID_EVENT) return;
    std::uintptr_t handle = reinterpret_cast<std::uintptr_t>(event);
    bool handedOver = data->leavingThread && HandOverToLeavingWorker(data->leavingThread, CloseEventTask, handle);
    WakeReleasedWorker(data);
    data->leavingThread = PooledWorker{};
    if (!handedOver) CloseEventTask(handle);
}

// Waits on the event object, then serve(true when it was signalled), until
// asked to stop. The wait lasts timeout() ms, WSA_INFINITE when nothing needs
// a periodic look: whatever hands the worker work sets its event. A failed
// wait goes to waitFailed once per run of failures (the class decides what it
// reports), and the loop pauses instead of spinning. Returns at once when
// the worker was released in its wait: nothing of data may be touched then.
//
// An exception would end the thread and the process with it: one thrown in
// the wait or the serving (memory that ran out) counts as a failed wait with
// WSA_NOT_ENOUGH_MEMORY, and the loop goes on once the pause is over.
template <class Data, class Timeout, class Serve, class WaitFailed>
void RunWorkerLoop(Data* data, WorkerLease& lease, Timeout timeout, Serve serve, WaitFailed waitFailed) {
    bool failing = false;
    while (!data->stopThread.load()) {
        win32::WSAEVENT event = data->socketEvent;
        win32::DWORD wait = timeout();
        int error = 0;
        win32::DWORD result = win32::WSA_WAIT_FAILED;
        BeginWorkerWait(lease);
        try {
            result = win32::WSAWaitForMultipleEvents(1, &event, win32::FALSE, wait, win32::FALSE);
            if (result == win32::WSA_WAIT_FAILED) error = win32::WSAGetLastError();
        } catch (...) { error = win32::WSA_NOT_ENOUGH_MEMORY; }
        if (!EndWorkerWait(lease)) return;
        if (data->stopThread.load()) break;
        if (result != win32::WSA_WAIT_FAILED) {
            try {
                serve(result == win32::WSA_WAIT_EVENT_0);
                failing = false;
                continue;
            } catch (...) { error = win32::WSA_NOT_ENOUGH_MEMORY; }
        }
        if (!failing) waitFailed(error);
        failing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitPause));
    }
}
