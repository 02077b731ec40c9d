// The I/O threads as a whole (engine/IoSocket.h serves sockets on them), for
// tests, benchmarks and unload; apart, so that code which also includes the
// system's own socket headers can use it.
#pragma once

inline constexpr int kGroupCapacity = 63;  // sockets, and the group's wake event: 64
// The completion port's threads, started with the first connection, however
// many connections there are.
inline constexpr int kPortThreads = 4;

// Threads that serve sockets now (groups and the port's), for tests and
// benchmarks.
int IoGroupCount();
// Waits (a few seconds at most) for the groups to let go of the events of
// sockets that left them and for the port's last operations of closed
// connections, then ends the groups that serve nothing, and the port's
// threads when it serves no connection, and joins every thread that ended:
// for tests and unload.
void EndIdleGroups();
// Sockets per group from now on (1 to kGroupCapacity): for tests that need a
// new thread for each socket.
void SetGroupCapacity(int capacity);
