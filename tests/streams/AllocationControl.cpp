#include "AllocationControl.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gLive{0};
std::atomic<bool> gFailNothrow{false};
std::atomic<std::size_t> gLargest{0};

void* Allocate(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p) gLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* AllocateNothrow(std::size_t n) {
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
    if (gFailNothrow.load(std::memory_order_relaxed)) return nullptr;
    return Allocate(n);
}

void Free(void* p) {
    if (!p) return;
    gLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace alloc {

long LiveBlocks() { return gLive.load(); }
std::size_t LargestNothrowRequest() { return gLargest.load(); }
void ResetLargestNothrowRequest() { gLargest.store(0); }
ScopedFailure::ScopedFailure() { gFailNothrow.store(true); }
ScopedFailure::~ScopedFailure() { gFailNothrow.store(false); }

}  // namespace alloc

void* operator new(std::size_t n) {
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
