// Internal: the two ways of serving behind engine/IoSocket.h, which
// dispatches on IoSocket::kind. IoGroups.cpp: event objects waited on by
// groups of sockets; IoPort.cpp: one completion port for connections.
#pragma once

#include "engine/IoSocket.h"

// Runs the owner's serve on an I/O thread. An exception (memory that ran out)
// must not end the thread: it is reported as a failed wait, and the socket is
// looked at again after the pause.
inline uint32_t ServeOwner(IoSocket* io, bool signalled) {
    try {
        return io->serve(io->owner, signalled);
    } catch (...) {
        try {
            if (io->failed) io->failed(io->owner, win32::WSA_NOT_ENOUGH_MEMORY);
        } catch (...) {}
    }
    return kFailedWaitPause;
}

int GroupAttach(IoSocket* io);
void GroupDetach(IoSocket* io);
void GroupRelease(IoSocket* io);
int GroupThreadCount();
void EndIdleGroupThreads();

int PortAttach(IoSocket* io);
void PortDetach(IoSocket* io);
void PortWake(IoSocket* io);
int PortThreadCount();
// Waits (a few seconds at most) for the records of detached connections to
// see their last operations complete; then, with none left, ends the port's
// threads and closes it.
void EndIdlePort();
