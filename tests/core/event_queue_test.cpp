#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "AllocationControl.h"
#include "Host.h"
#include "PluginMain.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"

using tavrel::host::Host;
using tavrel::host::Object;

namespace {

struct Raised {
    REALobject object;
    int32_t kind;
    int32_t code;
    friend bool operator==(const Raised&, const Raised&) = default;
};

std::vector<Raised> gRaised;
void (*gDuringDispatch)(SocketEvent*) = nullptr;

void Record(SocketEvent* record) {
    gRaised.push_back({record->object, record->kind, record->eventCode});
    if (gDuringDispatch) gDuringDispatch(record);
}

// A plugin loaded into a host, with the TCP kinds' dispatchers replaced by
// one that records what the queue hands over. Objects post through owners
// of the test's own.
class EventQueue : public ::testing::Test {
protected:
    void SetUp() override {
        host.LoadEntry(&REALPluginMain);
        SetKindDispatcher(kTCPEndpointKind, &Record);
        SetKindDispatcher(kTCPListenerKind, &Record);
        gRaised.clear();
        gDuringDispatch = nullptr;
    }

    // Every owner is closed, no record is left in use or owed, and nothing
    // the test made is left alive.
    void TearDown() override {
        for (auto& [object, owner] : owners) CloseEventOwner(owner.get());
        ReleaseHeld();
        EXPECT_EQ(EventsInUse(), 0);
        EXPECT_EQ(OwedEventCount(), 0);
        EXPECT_EQ(QueuedEventCount(), 0);
        EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
    }

    Object NewObject(EndpointKind kind = kTCPEndpointKind) {
        Object object = host.New("Object");
        auto owner = std::make_unique<EventOwner>();
        OpenEventOwner(owner.get(), object.Raw(), kind, 4);
        owners[object.Raw()] = std::move(owner);
        return object;
    }

    EventOwner* OwnerOf(REALobject object) { return owners.at(object).get(); }

    void Post(REALobject object, int32_t code) { ASSERT_TRUE(PostCodeEvent(OwnerOf(object), code, 0)); }

    // Takes every free record, as a busy plugin would.
    void HoldEveryRecord() {
        while (SocketEvent* record = AcquireEvent()) held.push_back(record);
        ASSERT_EQ(FreeEventCount(), 0);
    }

    void ReleaseOneHeld() {
        ASSERT_FALSE(held.empty());
        ReleaseEvent(held.back());
        held.pop_back();
    }

    void ReleaseHeld() {
        while (!held.empty()) ReleaseOneHeld();
    }

    void PollAll() {
        while (QueuedEventCount() > 0) host.Poll();
    }

    Host host;
    std::map<REALobject, std::unique_ptr<EventOwner>> owners;
    std::vector<SocketEvent*> held;
};

}  // namespace

TEST_F(EventQueue, RaisesOneEventPerPollInPostingOrder) {
    Object a = NewObject(), b = NewObject(kTCPListenerKind);
    Post(a.Raw(), 1);
    Post(b.Raw(), 0);
    Post(a.Raw(), 3);

    host.Poll();
    ASSERT_EQ(gRaised.size(), 1u);
    host.Poll();
    host.Poll();
    const std::vector<Raised> expected = {{a.Raw(), kTCPEndpointKind, 1},
                                          {b.Raw(), kTCPListenerKind, 0},
                                          {a.Raw(), kTCPEndpointKind, 3}};
    EXPECT_EQ(gRaised, expected);
    host.Poll();
    EXPECT_EQ(gRaised.size(), 3u);
    EXPECT_EQ(EventsInUse(), 0);
}

TEST_F(EventQueue, PollFromAHandlerReturnsAtOnce) {
    Object a = NewObject();
    Post(a.Raw(), 1);
    Post(a.Raw(), 2);
    gDuringDispatch = [](SocketEvent*) { TSPoll(); };
    host.Poll();
    EXPECT_EQ(gRaised.size(), 1u);
    EXPECT_EQ(QueuedEventCount(), 1);
}

TEST_F(EventQueue, NothingIsRaisedWhileScriptsAreNotRunning) {
    Object a = NewObject();
    Post(a.Raw(), 1);
    host.SetScriptsRunning(false);
    host.Poll();
    EXPECT_TRUE(gRaised.empty());
    EXPECT_EQ(QueuedEventCount(), 1);
    host.SetScriptsRunning(true);
    host.Poll();
    EXPECT_EQ(gRaised.size(), 1u);
}

TEST_F(EventQueue, PurgeRemovesOneObjectsEventsAndKeepsTheOthersOrder) {
    Object a = NewObject(), b = NewObject();
    Post(a.Raw(), 0);
    Post(b.Raw(), 1);
    Post(a.Raw(), 2);
    Post(b.Raw(), 3);
    Post(a.Raw(), 4);
    PurgeEvents(OwnerOf(a.Raw()));
    EXPECT_EQ(EventsInUse(), 2);
    while (QueuedEventCount() > 0) host.Poll();
    const std::vector<Raised> expected = {{b.Raw(), kTCPEndpointKind, 1}, {b.Raw(), kTCPEndpointKind, 3}};
    EXPECT_EQ(gRaised, expected);
}

TEST_F(EventQueue, AHandlerMayPurgeItsOwnObject) {
    Object a = NewObject(), b = NewObject();
    Post(a.Raw(), 0);
    Post(a.Raw(), 1);
    Post(b.Raw(), 2);
    gDuringDispatch = [](SocketEvent* record) { PurgeEvents(record->owner); };
    host.Poll();
    gDuringDispatch = nullptr;
    host.Poll();
    const std::vector<Raised> expected = {{a.Raw(), kTCPEndpointKind, 0}, {b.Raw(), kTCPEndpointKind, 2}};
    EXPECT_EQ(gRaised, expected);
    EXPECT_EQ(EventsInUse(), 0);
}

TEST_F(EventQueue, CarriedReferenceIsDroppedAfterDispatchUnlessKept) {
    Object owner = NewObject(kTCPListenerKind);
    for (bool keep : {false, true}) {
        host.MarkBaseline();
        REALobject carried;
        {
            Object request = NewObject();
            carried = request.Raw();
            HostLockObject(carried);  // the event's own reference
        }
        ASSERT_TRUE(PostOwnerEvent(OwnerOf(owner.Raw()), EventArgs{0, 0, 0, 0, carried, keep}));
        EXPECT_EQ(host.LiveSinceBaseline().objects["Object"], 1);
        host.Poll();
        EXPECT_EQ(host.LiveSinceBaseline().objects["Object"], keep ? 1 : 0) << "keepCarried " << keep;
        if (keep) HostUnlockObject(carried);  // whoever kept it lets it go
        EXPECT_TRUE(host.LiveSinceBaseline().Empty());
    }
}

// Queued or owed, a purged event's carried reference goes with it.
TEST_F(EventQueue, PurgeDropsCarriedReferencesQueuedOrOwed) {
    Object owner = NewObject(kUDPEndpointKind);
    for (bool owed : {false, true}) {
        host.MarkBaseline();
        if (owed) HoldEveryRecord();
        REALobject carried;
        {
            Object datagram = NewObject();
            carried = datagram.Raw();
            HostLockObject(carried);
        }
        ASSERT_TRUE(PostOwnerEvent(OwnerOf(owner.Raw()), EventArgs{0, 0, 0, 0, carried, false}));
        EXPECT_EQ(OwedEventCount(), owed ? 1 : 0);
        PurgeEvents(OwnerOf(owner.Raw()));
        EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << "owed " << owed;
        EXPECT_EQ(OwedEventCount(), 0);
        ReleaseHeld();
        EXPECT_EQ(EventsInUse(), 0);
    }
}

// With every record taken, events are owed, not lost: each record that
// comes free carries the oldest owed event of the next owner in turn, so
// each object keeps its order and owners alternate.
TEST_F(EventQueue, AFullPoolOwesEventsAndPaysThemInTurnAndInOrder) {
    Object a = NewObject(), b = NewObject();
    HoldEveryRecord();
    for (int code = 0; code < 3; ++code) Post(a.Raw(), code);
    for (int code = 10; code < 12; ++code) Post(b.Raw(), code);
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_EQ(OwedEventCount(), 5);
    EXPECT_EQ(AcquireEvent(), nullptr);  // owners waiting come first
    ReleaseHeld();
    EXPECT_EQ(OwedEventCount(), 0);
    EXPECT_EQ(PendingEventCount(OwnerOf(a.Raw())), 3);
    PollAll();
    const std::vector<Raised> expected = {
        {a.Raw(), kTCPEndpointKind, 0},  {b.Raw(), kTCPEndpointKind, 10}, {a.Raw(), kTCPEndpointKind, 1},
        {b.Raw(), kTCPEndpointKind, 11}, {a.Raw(), kTCPEndpointKind, 2},
    };
    EXPECT_EQ(gRaised, expected);
}

// An object that owes keeps owing until it is paid, even when a record is
// free for its next event: nothing it posts later can overtake.
TEST_F(EventQueue, LaterEventsWaitBehindOwedOnes) {
    Object a = NewObject(), b = NewObject();
    HoldEveryRecord();
    Post(a.Raw(), 0);
    Post(b.Raw(), 5);
    ReleaseOneHeld();  // pays a's first
    Post(a.Raw(), 1);  // b still owes, so a waits its turn
    EXPECT_EQ(OwedEventCount(), 2);
    ReleaseHeld();
    PollAll();
    const std::vector<Raised> expected = {{a.Raw(), kTCPEndpointKind, 0},
                                          {b.Raw(), kTCPEndpointKind, 5},
                                          {a.Raw(), kTCPEndpointKind, 1}};
    EXPECT_EQ(gRaised, expected);
}

// An object that posts only with a record in hand asks for one and gets the
// next to come free in its turn, however many others owe.
TEST_F(EventQueue, AReservationIsServedInItsTurn) {
    Object busy = NewObject(), listener = NewObject(kTCPListenerKind);
    EventOwner* owner = OwnerOf(listener.Raw());
    HoldEveryRecord();
    for (int code = 0; code < 50; ++code) Post(busy.Raw(), code);
    EXPECT_EQ(AcquireEventFor(owner, true), nullptr);
    EXPECT_EQ(AcquireEventFor(owner, true), nullptr);  // asks once
    ReleaseOneHeld();                                  // the busy object's turn
    EXPECT_EQ(AcquireEventFor(owner, false), nullptr);
    ReleaseOneHeld();  // the listener's
    SocketEvent* record = AcquireEventFor(owner, true);
    ASSERT_NE(record, nullptr);
    record->eventCode = 7;
    PostEvent(record);
    ReleaseHeld();
    PollAll();
    ASSERT_EQ(gRaised.size(), 51u);
    EXPECT_EQ(gRaised[1], (Raised{listener.Raw(), kTCPListenerKind, 7}));
}

TEST_F(EventQueue, ACancelledReservationGivesItsRecordBack) {
    Object listener = NewObject(kTCPListenerKind);
    EventOwner* owner = OwnerOf(listener.Raw());
    HoldEveryRecord();
    EXPECT_EQ(AcquireEventFor(owner, true), nullptr);
    ReleaseOneHeld();
    EXPECT_EQ(FreeEventCount(), 0);  // set aside for the listener
    CancelReservation(owner);
    EXPECT_EQ(FreeEventCount(), 1);
    SocketEvent* record = AcquireEventFor(owner, true);  // free again, and nobody waits
    ASSERT_NE(record, nullptr);
    ReleaseEvent(record);
    EXPECT_EQ(OwedEventCount(), 0);
}

// Without memory to owe an event, one Error(-3211) takes the place of all
// that were lost, in their place in the order.
TEST_F(EventQueue, EventsThatCannotBeOwedBecomeOneError) {
    if (!alloc::Available()) GTEST_SKIP() << "the sanitizer owns the allocation functions";
    Object a = NewObject();
    HoldEveryRecord();
    Post(a.Raw(), 0);
    {
        alloc::ScopedFailure failing;
        EXPECT_FALSE(PostCodeEvent(OwnerOf(a.Raw()), 1, 0));
        EXPECT_FALSE(PostCodeEvent(OwnerOf(a.Raw()), 2, 0));
    }
    Post(a.Raw(), 3);
    ReleaseHeld();
    gDuringDispatch = [](SocketEvent* record) {
        if (record->eventCode == 4) { EXPECT_EQ(record->value1, -3211); }
    };
    PollAll();
    const std::vector<Raised> expected = {{a.Raw(), kTCPEndpointKind, 0},
                                          {a.Raw(), kTCPEndpointKind, 4},
                                          {a.Raw(), kTCPEndpointKind, 3}};
    EXPECT_EQ(gRaised, expected);
}

// A closed owner posts nothing more; what it carried is dropped.
TEST_F(EventQueue, AClosedOwnerPostsNothing) {
    Object a = NewObject();
    CloseEventOwner(OwnerOf(a.Raw()));
    EXPECT_FALSE(PostCodeEvent(OwnerOf(a.Raw()), 1, 0));
    EXPECT_EQ(AcquireEventFor(OwnerOf(a.Raw()), true), nullptr);
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_EQ(OwedEventCount(), 0);
}

TEST_F(EventQueue, EventsPostedFromOtherThreadsAreRaisedOnThePollingThreadInTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 600;  // together more than the pool holds
    std::vector<Object> objects;
    for (int t = 0; t < kThreads; ++t) objects.push_back(NewObject());
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        EventOwner* owner = OwnerOf(objects[static_cast<size_t>(t)].Raw());
        workers.emplace_back([owner, t] {
            for (int i = 0; i < kPerThread; ++i) PostCodeEvent(owner, t * kPerThread + i, 0);
        });
    }
    size_t wanted = kThreads * kPerThread;
    // Polled without the host's pacing: these events run no host handler, so
    // the pacer would take each poll for an idle one and sleep between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gRaised.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        if (host.Poll() == 0 && QueuedEventCount() == 0) std::this_thread::yield();
    }
    EXPECT_EQ(gRaised.size(), wanted);
    for (std::thread& w : workers) w.join();
    // Each thread's events, raised once each and in the order posted.
    std::vector<int> next;
    for (int t = 0; t < kThreads; ++t) next.push_back(t * kPerThread);
    for (const Raised& r : gRaised) {
        size_t t = static_cast<size_t>(r.code / kPerThread);
        ASSERT_LT(t, next.size());
        EXPECT_EQ(r.object, objects[t].Raw());
        EXPECT_EQ(r.code, next[t]++);
    }
}
