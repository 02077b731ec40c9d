/*
 * Checks that timeGetTime counts milliseconds, follows the steady clock and wraps at 32 bits.
 * SetTimerNow moves the timer's state for the process, so ResetTimer has to undo it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/MMSystem.h"
#include "platform/PlatformTesting.h"

namespace {

TEST(Timer, CountsMillisecondsAcrossTheWrap) {
    // Starts 31 ms before the wrap to 0, so the loop normally ends after a few sleeps; its
    // ten-second limit only stops a timer that never wraps.
    platform_testing::SetTimerNow(0xFFFFFFFFu - 30);
    const win32::DWORD before = win32::timeGetTime();
    EXPECT_GE(before, 0xFFFFFFFFu - 30);
    win32::DWORD now = before;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (now >= before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = win32::timeGetTime();
    }
    EXPECT_LT(now, before) << "wrapped to small values";
    // For example, from 0xFFFFFFE1 to 4 the difference is 35.
    const win32::DWORD elapsed = now - before;  // 32-bit arithmetic stays right across the wrap
    EXPECT_GT(elapsed, 0u);
    EXPECT_LT(elapsed, 10000u);
    platform_testing::ResetTimer();
}

TEST(Timer, FollowsTheMonotonicClock) {
    platform_testing::ResetTimer();
    const win32::DWORD before = win32::timeGetTime();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One millisecond of slack under the 30 waited, as both readings are whole milliseconds.
    EXPECT_GE(win32::timeGetTime() - before, 29u);
}

}  // namespace
