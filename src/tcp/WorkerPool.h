// Threads for the workers of endpoints and listeners. Each endpoint still has
// a thread of its own while it is served; a thread whose service ended parks
// for a while and takes the next one, so connections that come and go do not
// each start and join a thread. A worker asleep in its wait is released
// without waiting for it to be scheduled: while it waits it touches nothing of
// what it serves, and once it wakes it finds it was released and leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

class WorkerLease;  // one pooled thread

// What an endpoint or listener keeps of the thread serving it: the thread,
// and which of its services is this one (a thread serves many in turn).
struct PooledWorker {
    std::shared_ptr<WorkerLease> lease;
    uint64_t service = 0;

    explicit operator bool() const { return lease != nullptr; }
};

using WorkerRoutine = void (*)(void* context, WorkerLease& lease);

// At most this many threads park; one parked this long ends.
inline constexpr int kMaxParkedWorkers = 64;
inline constexpr int kParkedWorkerIdleMs = 5000;

// Runs routine(context) on a parked thread or a new one. Empty when no thread
// could be had. *id: the thread's identifier.
PooledWorker StartPooledWorker(WorkerRoutine routine, void* context, std::thread::id* id);

// The worker's side. Between BeginWorkerWait and EndWorkerWait the worker
// touches nothing of what it serves. EndWorkerWait answers false once the
// worker was released: it must then return without touching anything more.
// A routine starts as if it had just ended a wait: one released before it
// began is never run.
void BeginWorkerWait(WorkerLease& lease);
bool EndWorkerWait(WorkerLease& lease);

// The owner's side. True when the worker was waiting (or had not begun) and
// is now released; the owner must have made its wait end (set its event)
// before. False when it is serving: the owner asks it to stop and awaits the
// end of the service with AwaitWorkerEnd.
bool ReleaseWaitingWorker(const PooledWorker& worker);
// The same, but a worker found serving is watched for a short while, since it
// is usually about to wait again (a connection's events take microseconds to
// serve): releasing it then spares the owner sleeping until it has ended.
// False when it did not wait again within kReleasePatienceUs.
inline constexpr int kReleasePatienceUs = 20;
bool ReleaseWorkerOnceWaiting(const PooledWorker& worker);
void AwaitWorkerEnd(const PooledWorker& worker);
// Hands a task to a released worker, which runs it once it left its wait and
// before its service counts as ended (so AwaitWorkerEnd covers it): the
// closing of an event object it may still wait on, or work that need not
// hold up the owner. False when its service already ended: the caller runs
// the task itself.
using LeaveTask = void (*)(std::uintptr_t argument);
bool HandOverToLeavingWorker(const PooledWorker& worker, LeaveTask task, std::uintptr_t argument);

// For tests and unload: waits (at most a few seconds) for released workers
// to leave their waits, then ends every parked thread and joins it.
void EndParkedWorkers();
