// Test-side replacement of the global allocation functions: counts live
// blocks and can make the non-throwing forms fail, which is how the plugin
// allocates its stream and buffer blocks.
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

}  // namespace alloc
