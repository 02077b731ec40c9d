// The polling helpers poll again at once while TSPoll raises events, and wait
// only after a call that raised nothing. The fake plugin raises one queued
// event per TSPoll, so a burst of queued events is a run of busy polls.
#include <limits>

#include "ScriptFixture.h"

namespace scripting_test {
namespace {

constexpr int kBurst = 2000;

class PollPacing : public ScriptFixture {
protected:
    void TearDown() override {
        if (script_) script_->Close();
        auto live = host_.LiveSinceBaseline();
        live.objects.erase("SystemClass");  // the host's own, for its life
        EXPECT_TRUE(live.Empty()) << live.ToString();
    }
};

// A burst handled by one helper call: the waits it took stay far below the
// number of events (at most a handful, taken before the first event or after
// the last, whatever the machine's speed).
struct BurstCase {
    const char* name;
    const char* wait;  // Lua statement that waits until all kBurst events ran
};

TEST_F(PollPacing, ABurstOfQueuedEventsIsHandledWithoutAWaitPerEvent) {
    const BurstCase cases[] = {
        {"host.poll_until", "assert(host.poll_until(function() return got == n end, 60000))"},
        {"host.poll",
         "local t = host.now() repeat host.poll(0) until got == n or host.now() > t + 60000 "
         "assert(got == n)"},
    };
    ASSERT_EQ(Run("g = Gadget{ Ping = function() got = got + 1 end }"), 0) << Error();
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string queue = "got, n = 0, " + std::to_string(kBurst) + " for i = 1, n do g:Later(i) end";
        ASSERT_EQ(Run(queue), 0) << Error();
        uint64_t before = host_.PollWaits();
        ASSERT_EQ(Run(c.wait), 0) << Error();
        EXPECT_LT(host_.PollWaits() - before, 10u);
    }
    ASSERT_EQ(Run("host.release(g)"), 0) << Error();
}

TEST_F(PollPacing, HostPollUntilHandlesABurstWithoutAWaitPerEvent) {
    int got = 0;
    tavrel::host::Object g = host_.New("Gadget", {{"Ping", [&](tavrel::host::Object, std::vector<tavrel::host::Value>) {
                                                       ++got;
                                                   }}});
    for (int i = 1; i <= kBurst; ++i) host_.Call(g, "Later", {i});
    uint64_t before = host_.PollWaits();
    ASSERT_TRUE(host_.PollUntil([&] { return got == kBurst; }, 60000));
    EXPECT_LT(host_.PollWaits() - before, 10u);
}

// Idle, the helper waits after every empty TSPoll: it yields only within a
// moment of the host's last event, then sleeps, doubling up to 1 ms. With no
// event for long, a 50 ms wait thus takes at most the growing sleeps and one
// per millisecond, where a loop that spins would take hundreds of thousands;
// right after an event it yields first (at most kYields times, one nap among
// them taking a yield's place).
TEST_F(PollPacing, AnIdleHelperBacksOffInsteadOfSpinning) {
    using tavrel::host::PollPacer;
    constexpr int kMs = 50;
    int growing = 0;
    for (int us = PollPacer::kShortestSleepUs; us < PollPacer::kLongestSleepUs; us *= 2) ++growing;
    const std::string idle = "assert(host.poll_until(function() return false end, " + std::to_string(kMs) +
                             ") == false)";
    const uint64_t sleepsOnly = static_cast<uint64_t>(growing + kMs + 1);

    uint64_t before = host_.PollWaits();
    ASSERT_EQ(Run(idle), 0) << Error();
    uint64_t waits = host_.PollWaits() - before;
    EXPECT_GT(waits, 0u);
    EXPECT_LE(waits, sleepsOnly) << "no event came: nothing to yield for";

    ASSERT_EQ(Run("g = Gadget{ Ping = function() end } g:Later(1)"), 0) << Error();
    before = host_.PollWaits();
    ASSERT_EQ(Run(idle + " host.release(g)"), 0) << Error();
    waits = host_.PollWaits() - before;
    EXPECT_LE(waits, sleepsOnly + PollPacer::kYields);
}

// With no event at all the spell is as old as can be: once the doubling has
// reached 1 ms the sleeps are the longest at once, so a long wait takes at
// most the growing sleeps and one per kLongestIdleSleepUs (a fresh host).
TEST_F(PollPacing, ALongQuietSpellSleepsLonger) {
    using tavrel::host::PollPacer;
    constexpr int kMs = 200;
    int growing = 0;
    for (int us = PollPacer::kShortestSleepUs; us < PollPacer::kLongestSleepUs; us *= 2) ++growing;
    uint64_t before = host_.PollWaits();
    ASSERT_FALSE(host_.PollUntil([] { return false; }, kMs));
    uint64_t waits = host_.PollWaits() - before;
    EXPECT_GT(waits, 0u);
    // One more for the sleep the deadline cuts short, and one for a sleep that
    // ended early.
    EXPECT_LE(waits, static_cast<uint64_t>(growing + kMs * 1000 / PollPacer::kLongestIdleSleepUs + 3));
}

// The back-off's sleeps, from how many came before in the spell and its age.
struct BackOffCase {
    const char* name;
    int sleeps;
    int quietUs;
    int sleepUs;
};

TEST(PollPacerBackOff, DoublesToAMillisecondThenGrowsWithTheSpellUpToItsBound) {
    using tavrel::host::PollPacer;
    constexpr int kMs = PollPacer::kLongestSleepUs;
    constexpr int kShare = PollPacer::kQuietShare;
    constexpr int kIdle = PollPacer::kLongestIdleSleepUs;
    constexpr int kForever = std::numeric_limits<int>::max();
    const BackOffCase cases[] = {
        {"first sleep of a spell", 0, 300, PollPacer::kShortestSleepUs},
        {"first sleep after an event, however long the spell before", 0, kForever, PollPacer::kShortestSleepUs},
        {"doubling", 3, 1000, PollPacer::kShortestSleepUs << 3},
        {"doubling is not hurried by an old spell", 6, kForever, PollPacer::kShortestSleepUs << 6},
        {"doubled to a millisecond", 7, 2000, kMs},
        {"a young spell stays at a millisecond", 20, kMs * kShare - 1, kMs},
        {"grows with the spell's age", 20, 2 * kMs * kShare, 2 * kMs},
        {"at its bound", 20, kIdle * kShare, kIdle},
        {"no further", 1000, kForever, kIdle},
    };
    static_assert(2 * kMs < kIdle, "the growth case lies below the bound");
    for (const BackOffCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PollPacer::BackOffUs(c.sleeps, c.quietUs), c.sleepUs);
    }
}

// What the pacer naps for, from what it learned of the host's quiet spells.
// Without timing: the spells and sleeps are given, as if measured.
struct NapCase {
    const char* name;
    std::vector<int> spellsUs;  // in the order they ended; kOverran: a nap overran its event there
    int overrunUs;              // every sleep so far lasted this much longer than asked; -1: none yet
    int sinceUs;                // how old the quiet spell is
    int napUs;                  // expected; 0 for none
};

TEST(PollPacerHistory, NapsThroughThePartOfASpellItExpectsQuiet) {
    using History = tavrel::host::PollPacer::History;
    using tavrel::host::PollPacer;
    constexpr int kKept = PollPacer::kSpellsKept;
    constexpr int kMargin = PollPacer::kNapMarginUs;
    constexpr int kFirst = PollPacer::kFirstOverrunUs;
    constexpr int kOverran = -1;
    auto many = [](int us, int count = PollPacer::kSpellsKept) {
        return std::vector<int>(static_cast<size_t>(count), us);
    };
    auto then = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const NapCase cases[] = {
        {"nothing learned", {}, -1, 0, 0},
        {"fewer spells than kept", many(150, kKept - 1), -1, 0, 0},
        {"steady spells, no sleep measured yet", many(150), -1, 2, 150 - 2 - kFirst - kMargin},
        {"steady spells, sleeps overrun by 6 us", many(150), 6, 2, 150 - 2 - 6 - kMargin},
        {"one short spell among them rules", then(many(150, kKept - 1), {60}), 6, 0, 60 - 6 - kMargin},
        {"a short spell no longer kept", then({60}, many(150)), 6, 0, 150 - 6 - kMargin},
        {"too short to pay for a nap", many(6 + kMargin + PollPacer::kShortestNapUs - 1), 6, 0, 0},
        {"just long enough", many(6 + kMargin + PollPacer::kShortestNapUs), 6, 0, PollPacer::kShortestNapUs},
        {"a spell already past its nap", many(150), 6, 150 - 6 - kMargin, 0},
        {"forgotten after an overrun nap", then(many(150), {kOverran}), 6, 0, 0},
        {"learned again after forgetting", then(then(many(60), {kOverran}), many(100)), 6, 0, 100 - 6 - kMargin},
    };
    for (const NapCase& c : cases) {
        SCOPED_TRACE(c.name);
        History history;
        if (c.overrunUs >= 0)
            for (int i = 0; i < 64; ++i) history.Slept(50, 50 + c.overrunUs);
        if (c.overrunUs >= 0) { EXPECT_EQ(history.OverrunUs(), c.overrunUs); }
        for (int us : c.spellsUs) {
            if (us == kOverran) history.Forget();
            else history.Spell(us);
        }
        EXPECT_EQ(history.NapUs(c.sinceUs), c.napUs);
    }
}

TEST(PollPacerHistory, ASleepHeldBackForLongMovesTheOverrunLittle) {
    tavrel::host::PollPacer::History history;
    for (int i = 0; i < 64; ++i) history.Slept(50, 56);
    ASSERT_EQ(history.OverrunUs(), 6);
    history.Slept(50, 5000);
    EXPECT_EQ(history.OverrunUs(), 6);
    for (int i = 0; i < 64; ++i) history.Slept(10, 22);
    EXPECT_EQ(history.OverrunUs(), 12);
}

TEST(PollPacerHistory, ForgettingNeedsAFullSetOfSpellsAgain) {
    tavrel::host::PollPacer::History history;
    for (int i = 0; i < tavrel::host::PollPacer::kSpellsKept; ++i) history.Spell(150);
    ASSERT_GT(history.NapUs(0), 0);
    history.Forget();
    for (int i = 1; i < tavrel::host::PollPacer::kSpellsKept; ++i) {
        history.Spell(150);
        EXPECT_EQ(history.NapUs(0), 0) << "after " << i << " spells";
    }
    history.Spell(150);
    EXPECT_GT(history.NapUs(0), 0);
}

}  // namespace
}  // namespace scripting_test
