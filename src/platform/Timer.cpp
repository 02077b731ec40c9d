#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/MMSystem.h"
#include "platform/PlatformTesting.h"

namespace {

std::atomic<std::int64_t> gOffsetMs{0};

std::int64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

namespace win32 {

// Milliseconds since boot, as Windows counts them, cut to 32 bits.
DWORD timeGetTime() { return static_cast<DWORD>(static_cast<std::uint64_t>(MonotonicMs() + gOffsetMs.load())); }

}  // namespace win32

namespace platform_testing {

void SetTimerNow(std::uint32_t value) { gOffsetMs.store(static_cast<std::int64_t>(value) - MonotonicMs()); }

void ResetTimer() { gOffsetMs.store(0); }

}  // namespace platform_testing
