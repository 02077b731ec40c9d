/*
 * Tracks a run's numbered requests in a deque whose front is mOldest, so a number finds its slot
 * by subtraction. Adding a request trims the front, and a received datagram is checked first, then
 * matched back to a full request number.
 */
#include "datagram/ICMPPingProbes.h"

#include <cstddef>
#include <new>

#include "datagram/ICMPPingPacket.h"

ProbeSlot* ProbeWindow::Find(int64_t number) {
    if (number < mOldest || number > mNewest) return nullptr;
    return &mSlots[static_cast<std::size_t>(number - mOldest)];
}

bool ProbeWindow::Add(uint32_t time, int64_t* dropped) {
    *dropped = 0;
    try {
        // The push comes before the counters move, so a failed allocation leaves slots and numbers
        // in step.
        mSlots.push_back(ProbeSlot{time, 0, ProbeState::kSent});
    } catch (const std::bad_alloc&) { return false; }
    ++mNewest;
    if (mNewest - mOldest + 1 > kMaxKept) {
        if (mSlots.front().state == ProbeState::kSent) *dropped = mOldest;
        mSlots.pop_front();
        ++mOldest;
    }
    Trim();
    return true;
}

// Answered and failed requests beyond the history go; a waiting one holds
// the oldest end where it is.
void ProbeWindow::Trim() {
    const int64_t history = mKeepOnlyNewest ? 1 : kLateReplyHistory;
    while (mNewest - mOldest + 1 > history) {
        if (!mKeepOnlyNewest && mSlots.front().state == ProbeState::kSent) break;
        mSlots.pop_front();
        ++mOldest;
    }
}

int64_t ProbeWindow::Match(uint16_t sequence) const {
    if (mNewest == 0) return 0;
    // The 16-bit distance back from mNewest undoes the wrap: with mNewest 65537, sequence 65535 is
    // 2 back, so request 65535. A sequence one ahead counts as 65535 back, outside the window.
    const int64_t number = mNewest - static_cast<uint16_t>(static_cast<uint64_t>(mNewest) - sequence);
    return number >= mOldest && number >= 1 ? number : 0;
}

int64_t AnsweredRequest(const ProbeWindow& window, const uint8_t* datagram, size_t n, int32_t identifier,
                        bool onlyNewest) {
    uint16_t sequence = 0;
    if (!ReadEchoReply(datagram, n, identifier, &sequence)) return 0;
    const int64_t number = window.Match(sequence);
    if (onlyNewest && number != window.Newest()) return 0;
    return number;
}
