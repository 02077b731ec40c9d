/*
 * Routes each call by the socket's kind to the completion port or the event groups, and covers
 * both engines when counting threads or ending idle ones.
 */
#include "engine/IoSocket.h"

#include "engine/IoEngines.h"

int IoAttach(IoSocket* io) { return io->kind == IoKind::kPort ? PortAttach(io) : GroupAttach(io); }

void IoDetach(IoSocket* io) {
    if (io->kind == IoKind::kPort) {
        PortDetach(io);
    } else {
        GroupDetach(io);
    }
}

bool IoAttached(const IoSocket* io) { return io->attached; }

void IoRelease(IoSocket* io) {
    if (io->kind == IoKind::kPort) {
        // Only group sockets carry an event to dispose of, so here detaching is enough.
        PortDetach(io);
    } else {
        GroupRelease(io);
    }
}

void IoWake(IoSocket* io) {
    // Before a first attach, event may still be WSA_INVALID_EVENT.
    if (!io->attached) return;
    if (io->kind == IoKind::kPort) {
        PortWake(io);
    } else {
        win32::WSASetEvent(io->event);
    }
}

int IoGroupCount() { return GroupThreadCount() + PortThreadCount(); }

void EndIdleGroups() {
    EndIdleGroupThreads();
    EndIdlePort();
}
