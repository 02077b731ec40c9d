// The requests of one ping run that can still be answered or time out.
//
// A run of Count requests keeps no slot per request up front: slots are
// added as requests go out and dropped from the oldest end, so memory
// follows what is in flight, never Count. Kept are the latest
// kLateReplyHistory requests, and every older one still waiting for its
// reply or time-out; never more than kMaxKept, the most that a 16-bit
// sequence number can tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

enum class ProbeState : uint8_t { kSent, kAnswered, kFailed };

struct ProbeSlot {
    uint32_t sentTime;   // timer value when sent
    uint32_t replyTime;  // timer value of the latest valid reply
    ProbeState state;
};

inline constexpr int64_t kLateReplyHistory = 1024;
inline constexpr int64_t kMaxKept = 65535;

class ProbeWindow {
public:
    // keepOnlyNewest: a continuous run, where only the request out now counts.
    explicit ProbeWindow(bool keepOnlyNewest) : mKeepOnlyNewest(keepOnlyNewest) {}

    int64_t Newest() const { return mNewest; }  // number of the latest request; 0 before the first
    int64_t Oldest() const { return mOldest; }  // number of the oldest request kept, if any
    ProbeSlot* Find(int64_t number);

    // Request Newest()+1 went out at `time`. When kMaxKept requests are kept
    // already, the oldest goes; if it was still waiting, its number is
    // stored in *dropped (else 0), since a reply could no longer be told
    // from one to the new request. False, with nothing changed, when memory
    // cannot be had.
    bool Add(uint32_t time, int64_t* dropped);

    // The kept, sent request a reply's 16-bit sequence number names (the
    // latest whose low 16 bits match), or 0.
    int64_t Match(uint16_t sequence) const;

    // Calls expire(number) for each waiting request sent more than timeout
    // ms before now (32-bit timer arithmetic) and marks it failed.
    template <class F>
    void ExpireWaiting(uint32_t now, int32_t timeout, F expire);

private:
    void Trim();

    std::deque<ProbeSlot> mSlots;  // requests mOldest to mNewest
    int64_t mOldest = 1;
    int64_t mNewest = 0;
    int64_t mFirstWaiting = 1;  // no request before it is waiting
    bool mKeepOnlyNewest;
};

// The request a received datagram (IPv4 header in front) answers: a
// well-formed echo reply to `identifier` that names a kept request; with
// onlyNewest, only the latest request counts. 0 for anything else.
int64_t AnsweredRequest(const ProbeWindow& window, const uint8_t* datagram, size_t n, int32_t identifier,
                        bool onlyNewest);

// A Timeout or Interval below 0 counts as 0: read as an unsigned timer span
// it would be some 49 days, and the run would never end.
inline uint32_t Milliseconds(int32_t limit) { return limit < 0 ? 0u : static_cast<uint32_t>(limit); }

// Elapsed timer milliseconds, taken across the timer's wrap.
inline bool MoreThan(uint32_t now, uint32_t then, int32_t limit) {
    return static_cast<uint32_t>(now - then) > Milliseconds(limit);
}

template <class F>
void ProbeWindow::ExpireWaiting(uint32_t now, int32_t timeout, F expire) {
    if (mFirstWaiting < mOldest) mFirstWaiting = mOldest;
    while (mFirstWaiting <= mNewest && Find(mFirstWaiting)->state != ProbeState::kSent) ++mFirstWaiting;
    for (int64_t number = mFirstWaiting; number <= mNewest; ++number) {
        ProbeSlot* slot = Find(number);
        if (slot->state != ProbeState::kSent || !MoreThan(now, slot->sentTime, timeout)) continue;
        slot->state = ProbeState::kFailed;
        expire(number);
    }
}
