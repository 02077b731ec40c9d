// Test-side replacement of the global allocation functions: counts live
// blocks and can make the non-throwing forms fail, which is how the plugin
// allocates its stream and buffer blocks, or one allocation of the throwing
// forms throw std::bad_alloc, as a vector, a string, make_shared or a thread
// do once memory runs out. Thread creation itself can be made to fail too.
#pragma once

#include <cstddef>

namespace alloc {

// False where the sanitizer's runtime owns the allocation functions (the
// thread sanitizer): nothing is counted and nothing fails there.
bool Available();

// Blocks handed out by operator new and not yet deleted.
long LiveBlocks();
// Of these, the blocks from the non-throwing forms: the plugin's own.
long LiveNothrowBlocks();
// The largest size asked of the non-throwing forms since the last reset.
std::size_t LargestNothrowRequest();
void ResetLargestNothrowRequest();

// While alive, every non-throwing operator new answers null.
class ScopedFailure {
public:
    ScopedFailure();
    ~ScopedFailure();
    ScopedFailure(const ScopedFailure&) = delete;
    ScopedFailure& operator=(const ScopedFailure&) = delete;
};

// While alive, the allocation of the throwing forms numbered `index` (from 0,
// counted from the control's construction, on this thread only) throws
// std::bad_alloc; the others succeed. Other threads are left alone, so a
// worker or the test's own helpers never see it. Failed() tells whether the
// allocation came, that is whether the code under test made that many.
class ScopedThrowAt {
public:
    explicit ScopedThrowAt(long index);
    ~ScopedThrowAt();
    ScopedThrowAt(const ScopedThrowAt&) = delete;
    ScopedThrowAt& operator=(const ScopedThrowAt&) = delete;
    bool Failed() const;
};

// While alive, this thread's allocations are not counted by ScopedThrowAt
// and never fail there: for code standing in for the host, whose services
// never throw into the plugin.
class ScopedPause {
public:
    ScopedPause();
    ~ScopedPause();
    ScopedPause(const ScopedPause&) = delete;
    ScopedPause& operator=(const ScopedPause&) = delete;
};

#ifndef _WIN32
// While alive, creating a thread fails as it does once the address space has
// no room for one more stack: the default stack is made larger than any
// process can map, so pthread_create answers EAGAIN (std::thread throws
// std::system_error). Works under every sanitizer.
class ScopedThreadFailure {
public:
    ScopedThreadFailure();
    ~ScopedThreadFailure();
    ScopedThreadFailure(const ScopedThreadFailure&) = delete;
    ScopedThreadFailure& operator=(const ScopedThreadFailure&) = delete;

private:
    std::size_t savedStack_ = 0;
};
#endif

}  // namespace alloc
