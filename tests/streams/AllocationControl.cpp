/*
 * Replaces the global operator new and delete with versions over malloc and free that count blocks
 * and fail on request. Throwing requests pass a per-thread countdown before Allocate; non-throwing
 * ones pass a process-wide flag and have their address entered in a BlockSet. The delete forms end
 * in Free, which takes the address out of that set before the memory goes back. The scoped classes
 * merely set the state these operators read, except ScopedThreadFailure, which changes the
 * process's default thread stack size. Under the thread sanitizer the operators are left out and
 * the counters stay at zero.
 */
#include "AllocationControl.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define TAVREL_NO_ALLOCATION_CONTROL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVREL_NO_ALLOCATION_CONTROL 1
#endif
#endif

namespace {

std::atomic<long> gLive{0};
std::atomic<bool> gFailNothrow{false};
std::atomic<std::size_t> gLargest{0};

// ScopedThrowAt's countdown on its thread: the throwing allocations still to
// let through, -1 when none is to fail; whether the failure came.
[[maybe_unused]] thread_local long tThrowIn = -1;
[[maybe_unused]] thread_local bool tThrown = false;
// A depth rather than a flag, so that pauses can nest.
[[maybe_unused]] thread_local int tPaused = 0;

// The addresses of live non-throwing blocks: an open-addressing table with
// linear probing, since the allocator itself must not allocate.
class BlockSet {
public:
    void Insert(void* p) {
        std::lock_guard<std::mutex> hold(lock_);
        // At most half of the slots (131072) are ever filled, so a probe always meets an empty
        // slot and the search loops here and in Erase end.
        if (count_ + 1 > kSlots / 2) {
            std::fputs("AllocationControl: too many live blocks\n", stderr);
            std::abort();
        }
        size_t i = Home(p);
        while (slots_[i]) i = Next(i);
        slots_[i] = p;
        ++count_;
    }
    void Erase(void* p) {
        std::lock_guard<std::mutex> hold(lock_);
        size_t i = Home(p);
        while (slots_[i] && slots_[i] != p) i = Next(i);
        // Free passes blocks of the throwing forms too, which were never entered, so a miss is
        // normal.
        if (!slots_[i]) return;
        // Backward-shift deletion keeps every probe chain unbroken.
        size_t hole = i;
        for (size_t j = Next(i); slots_[j]; j = Next(j)) {
            const size_t home = Home(slots_[j]);
            // An entry may fill the hole unless its home lies after the hole and up to j, going
            // round the end, as a search from that home would then miss it. With the hole at 5 and
            // j at 7, an entry with home 5 moves and one with home 6 stays. The second form is for
            // a j that has wrapped to the table's start.
            const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = nullptr;
        --count_;
    }
    long Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<long>(count_);
    }

private:
    static constexpr size_t kSlots = size_t{1} << 18;
    static size_t Home(void* p) {
        // The low four bits are dropped because malloc's alignment usually leaves them zero. The
        // shift by 46 below keeps the top 18 bits of the product, matching the 2^18 slots, so it
        // has to change along with kSlots.
        uint64_t h = reinterpret_cast<uintptr_t>(p) >> 4;
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 46) & (kSlots - 1);
    }
    static size_t Next(size_t i) { return (i + 1) & (kSlots - 1); }

    std::mutex lock_;
    void* slots_[kSlots] = {};
    size_t count_ = 0;
};

BlockSet& NothrowBlocks() {
    // Memory straight from malloc keeps the set itself out of the live count and the throw
    // countdown. It must outlive static destructors, whose deletes still come through Free.
    static BlockSet* set = new (std::malloc(sizeof(BlockSet))) BlockSet();  // never destroyed
    return *set;
}

[[maybe_unused]] void* Allocate(std::size_t n) {
    // malloc(0) may answer null, which would pass for a failure; operator new has to give a real
    // block even for size zero.
    void* p = std::malloc(n ? n : 1);
    if (p) gLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

[[maybe_unused]] void* AllocateNothrow(std::size_t n) {
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
    // stored at least as much. This comes before the failure check, so refused requests are
    // recorded as well.
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {}
    if (gFailNothrow.load(std::memory_order_relaxed)) return nullptr;
    void* p = Allocate(n);
    if (p) NothrowBlocks().Insert(p);
    return p;
}

[[maybe_unused]] void Free(void* p) {
    if (!p) return;
    // Must come before free: once freed, the address can be handed to another thread, and a late
    // Erase would remove that thread's new entry.
    NothrowBlocks().Erase(p);
    gLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace alloc {

#ifdef TAVREL_NO_ALLOCATION_CONTROL
bool Available() { return false; }
#else
bool Available() { return true; }
#endif
long LiveBlocks() { return gLive.load(); }
long LiveNothrowBlocks() { return NothrowBlocks().Count(); }
std::size_t LargestNothrowRequest() { return gLargest.load(); }
void ResetLargestNothrowRequest() { gLargest.store(0); }
// One on/off flag for all threads, not a depth: the end of any one of these scopes switches the
// failures off.
ScopedFailure::ScopedFailure() { gFailNothrow.store(true); }
ScopedFailure::~ScopedFailure() { gFailNothrow.store(false); }

ScopedThrowAt::ScopedThrowAt(long index) {
    tThrowIn = index;
    tThrown = false;
}
ScopedThrowAt::~ScopedThrowAt() { tThrowIn = -1; }
bool ScopedThrowAt::Failed() const { return tThrown; }
ScopedPause::ScopedPause() { ++tPaused; }
ScopedPause::~ScopedPause() { --tPaused; }

#ifndef _WIN32
// A stack no process can map (more than the 47 bits of user space).
constexpr std::size_t kUnmappableStack = std::size_t{1} << 48;

ScopedThreadFailure::ScopedThreadFailure() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) std::abort();
    // The old size is kept for the destructor. The default attributes are process-wide, so threads
    // started elsewhere meanwhile with default attributes fail too.
    pthread_attr_getstacksize(&attr, &savedStack_);
    pthread_attr_setstacksize(&attr, kUnmappableStack);
    if (pthread_setattr_default_np(&attr) != 0) std::abort();
    pthread_attr_destroy(&attr);
}

ScopedThreadFailure::~ScopedThreadFailure() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) std::abort();
    pthread_attr_setstacksize(&attr, savedStack_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}
#endif

}  // namespace alloc

#ifndef TAVREL_NO_ALLOCATION_CONTROL
void* operator new(std::size_t n) {
    // The order of the tests matters: the countdown is lowered only when it is armed and not
    // paused. With index 2 two allocations pass (2 to 1, 1 to 0), the third finds 0 and throws,
    // and the countdown is left at -1, so later ones succeed.
    if (tThrowIn >= 0 && tPaused == 0 && tThrowIn-- == 0) {
        tThrown = true;
        throw std::bad_alloc();
    }
    if (void* p = Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
#endif
