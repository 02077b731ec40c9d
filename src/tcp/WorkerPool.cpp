#include "tcp/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace {

enum Phase : int { kWaiting, kServing, kReleased };

}  // namespace

class WorkerLease {
public:
    std::atomic<int> phase{kWaiting};
    // The rest is guarded by the pool's lock.
    uint64_t service = 0;  // moves on as each service ends
    WorkerRoutine routine = nullptr;
    void* context = nullptr;
    bool assigned = false;  // a parked thread was given a service
    bool quit = false;      // a parked thread is asked to end
    std::vector<std::pair<LeaveTask, std::uintptr_t>> onLeave;
    std::condition_variable wake;   // the parked thread waits here
    std::condition_variable ended;  // owners awaiting the end of a service
    std::thread thread;
    std::thread::id id;
    // In the pool's list of threads that ended on their own, to join.
    std::shared_ptr<WorkerLease> nextFinished;
};

namespace {

using Lease = std::shared_ptr<WorkerLease>;

// A worker thread allocates nothing once it runs: where it could fail there
// is no one to tell. parked never grows past the room it is made with, and
// the threads that ended are linked through their leases.
struct Pool {
    Pool() { parked.reserve(kMaxParkedWorkers); }
    std::mutex lock;
    std::vector<Lease> parked;
    Lease finished;   // threads that ended on their own, to join
    int leaving = 0;  // released workers whose service has not ended
    std::condition_variable left;
};

// Outlives every thread, which may still be parked when statics go. Made
// with the library, so that no later call can fail to make it.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

void JoinAll(std::vector<Lease>& leases) {
    for (Lease& lease : leases) {
        if (lease->thread.joinable()) lease->thread.join();
    }
    leases.clear();
}

void JoinFinished() {
    Lease finished;
    {
        Pool& pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.lock);
        finished = std::move(pool.finished);
    }
    while (finished) {
        if (finished->thread.joinable()) finished->thread.join();
        finished = std::exchange(finished->nextFinished, nullptr);
    }
}

// Under the pool's lock. False when the thread is to end.
bool Park(Pool& pool, std::unique_lock<std::mutex>& guard, const Lease& lease) {
    if (static_cast<int>(pool.parked.size()) >= kMaxParkedWorkers) return false;
    pool.parked.push_back(lease);
    bool woken = lease->wake.wait_for(guard, std::chrono::milliseconds(kParkedWorkerIdleMs),
                                      [&] { return lease->assigned || lease->quit; });
    if (lease->assigned) {
        lease->assigned = false;
        return true;
    }
    if (!woken) {
        // Idle long enough: out of the pool, and joined by whoever comes next.
        for (auto it = pool.parked.begin(); it != pool.parked.end(); ++it) {
            if (*it != lease) continue;
            pool.parked.erase(it);
            break;
        }
    }
    return false;
}

void ThreadMain(Lease lease) {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        WorkerRoutine routine = lease->routine;
        void* context = lease->context;
        guard.unlock();
        if (EndWorkerWait(*lease)) routine(context, *lease);  // else released before it began
        guard.lock();
        // Tasks handed over run before the service ends; none can be handed
        // over once it ended.
        while (!lease->onLeave.empty()) {
            std::pair<LeaveTask, std::uintptr_t> next = lease->onLeave.front();
            lease->onLeave.erase(lease->onLeave.begin());  // in the order handed over
            guard.unlock();
            next.first(next.second);
            guard.lock();
        }
        ++lease->service;
        lease->routine = nullptr;
        lease->context = nullptr;
        lease->ended.notify_all();
        // Counted out as it parks, so that whoever waits for the released
        // ones finds it parked.
        if (lease->phase.load() == kReleased) {
            --pool.leaving;
            pool.left.notify_all();
        }
        if (!Park(pool, guard, lease)) break;
    }
    // A thread asked to quit is joined by the one that asked.
    if (!lease->quit) {
        lease->nextFinished = std::move(pool.finished);
        pool.finished = lease;
    }
}

// One step of a short busy wait, easing the core for its sibling.
inline void Relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Ends the parked threads when the library goes. Not on Windows: a DLL's
// statics go in its process-detach, after the process's exit has already
// ended every other thread, perhaps inside the pool's lock or a wait on a
// condition, so taking the lock or joining there can block for ever (the
// echo example's client did, in most runs under Wine).
#ifndef _WIN32
struct ParkedWorkersAtUnload {
    ParkedWorkersAtUnload() { ThePool(); }
    ~ParkedWorkersAtUnload() { EndParkedWorkers(); }
} gParkedWorkersAtUnload;
#endif

}  // namespace

PooledWorker StartPooledWorker(WorkerRoutine routine, void* context, std::thread::id* id) {
    JoinFinished();
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!pool.parked.empty()) {
            Lease lease = std::move(pool.parked.back());
            pool.parked.pop_back();
            lease->routine = routine;
            lease->context = context;
            lease->assigned = true;
            lease->phase.store(kWaiting);
            lease->wake.notify_one();
            *id = lease->id;
            return PooledWorker{lease, lease->service};
        }
    }
    // Out of memory or of threads (in a 32-bit process, of address space for
    // one more stack): no worker, which the caller reports as -3211.
    Lease lease;
    try {
        lease = std::make_shared<WorkerLease>();
        lease->routine = routine;
        lease->context = context;
        std::lock_guard<std::mutex> guard(pool.lock);  // the thread reads its service under it
        lease->thread = std::thread(ThreadMain, lease);
        lease->id = lease->thread.get_id();
    } catch (const std::bad_alloc&) { return PooledWorker{}; } catch (const std::system_error&) {
        return PooledWorker{};
    }
    *id = lease->id;
    return PooledWorker{lease, lease->service};
}

void BeginWorkerWait(WorkerLease& lease) { lease.phase.store(kWaiting, std::memory_order_release); }

bool EndWorkerWait(WorkerLease& lease) {
    int expected = kWaiting;
    return lease.phase.compare_exchange_strong(expected, kServing, std::memory_order_acq_rel);
}

bool ReleaseWaitingWorker(const PooledWorker& worker) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // A thread whose service ended may already wait for another owner.
    if (worker.lease->service != worker.service) return false;
    int expected = kWaiting;
    if (!worker.lease->phase.compare_exchange_strong(expected, kReleased, std::memory_order_acq_rel)) return false;
    ++pool.leaving;
    return true;
}

bool ReleaseWorkerOnceWaiting(const PooledWorker& worker) {
    if (ReleaseWaitingWorker(worker)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kReleasePatienceUs);
    for (;;) {
        // The lock is taken only once the worker is seen waiting, so the
        // watch does not contend with the worker's own use of it.
        for (int i = 0; i < 64; ++i) {
            if (worker.lease->phase.load(std::memory_order_acquire) == kWaiting) return ReleaseWaitingWorker(worker);
            Relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void AwaitWorkerEnd(const PooledWorker& worker) {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> guard(pool.lock);
    worker.lease->ended.wait(guard, [&] { return worker.lease->service != worker.service; });
}

bool HandOverToLeavingWorker(const PooledWorker& worker, LeaveTask task, std::uintptr_t argument) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (worker.lease->service != worker.service) return false;
    // Without room for it the caller runs the task itself, as it would for
    // a worker that already left.
    try {
        worker.lease->onLeave.emplace_back(task, argument);
    } catch (const std::bad_alloc&) { return false; }
    return true;
}

void EndParkedWorkers() {
    Pool& pool = ThePool();
    std::vector<Lease> quitting;
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        pool.left.wait_for(guard, std::chrono::seconds(5), [&] { return pool.leaving == 0; });
        quitting.swap(pool.parked);
        for (Lease& lease : quitting) {
            lease->quit = true;
            lease->wake.notify_one();
        }
    }
    JoinAll(quitting);
    JoinFinished();
}
