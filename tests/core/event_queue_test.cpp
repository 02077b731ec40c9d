#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Host.h"
#include "core/HostServices.h"
#include "core/KindDispatch.h"
#include "core/PluginEntry.h"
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
// one that records what the queue hands over.
class EventQueue : public ::testing::Test {
protected:
    void SetUp() override {
        host.LoadEntry(&REALPluginMain);
        gKindDispatchers[kTCPEndpointKind] = &Record;
        gKindDispatchers[kTCPListenerKind] = &Record;
        gRaised.clear();
        gDuringDispatch = nullptr;
    }

    // What a test left queued names objects already gone and holds no
    // reference; nothing the test made may be left alive.
    void TearDown() override { EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString(); }

    Object NewObject() { return host.New("Object"); }

    static void Post(REALobject object, int32_t kind, int32_t code) {
        SocketEvent* record = AcquireEvent();
        ASSERT_NE(record, nullptr);
        record->kind = kind;
        record->object = object;
        record->eventCode = code;
        PostEvent(record);
    }

    Host host;
};

}  // namespace

TEST_F(EventQueue, RaisesOneEventPerPollInPostingOrder) {
    Object a = NewObject(), b = NewObject();
    Post(a.Raw(), kTCPEndpointKind, 1);
    Post(b.Raw(), kTCPListenerKind, 0);
    Post(a.Raw(), kTCPEndpointKind, 3);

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
    Post(a.Raw(), kTCPEndpointKind, 1);
    Post(a.Raw(), kTCPEndpointKind, 2);
    gDuringDispatch = [](SocketEvent*) { TSPoll(); };
    host.Poll();
    EXPECT_EQ(gRaised.size(), 1u);
    EXPECT_EQ(QueuedEventCount(), 1);
}

TEST_F(EventQueue, NothingIsRaisedWhileScriptsAreNotRunning) {
    Object a = NewObject();
    Post(a.Raw(), kTCPEndpointKind, 1);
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
    Post(a.Raw(), kTCPEndpointKind, 0);
    Post(b.Raw(), kTCPEndpointKind, 1);
    Post(a.Raw(), kTCPEndpointKind, 2);
    Post(b.Raw(), kTCPEndpointKind, 3);
    Post(a.Raw(), kTCPEndpointKind, 4);
    PurgeEvents(a.Raw());
    EXPECT_EQ(EventsInUse(), 2);
    while (QueuedEventCount() > 0) host.Poll();
    const std::vector<Raised> expected = {{b.Raw(), kTCPEndpointKind, 1}, {b.Raw(), kTCPEndpointKind, 3}};
    EXPECT_EQ(gRaised, expected);
}

TEST_F(EventQueue, AHandlerMayPurgeItsOwnObject) {
    Object a = NewObject(), b = NewObject();
    Post(a.Raw(), kTCPEndpointKind, 0);
    Post(a.Raw(), kTCPEndpointKind, 1);
    Post(b.Raw(), kTCPEndpointKind, 2);
    gDuringDispatch = [](SocketEvent* record) { PurgeEvents(record->object); };
    host.Poll();
    gDuringDispatch = nullptr;
    host.Poll();
    const std::vector<Raised> expected = {{a.Raw(), kTCPEndpointKind, 0}, {b.Raw(), kTCPEndpointKind, 2}};
    EXPECT_EQ(gRaised, expected);
    EXPECT_EQ(EventsInUse(), 0);
}

TEST_F(EventQueue, CarriedReferenceIsDroppedAfterDispatchUnlessKept) {
    Object owner = NewObject();
    for (bool keep : {false, true}) {
        host.MarkBaseline();
        REALobject carried;
        {
            Object request = NewObject();
            carried = request.Raw();
            HostLockObject(carried);  // the record's own reference
        }
        SocketEvent* record = AcquireEvent();
        ASSERT_NE(record, nullptr);
        record->kind = kTCPListenerKind;
        record->object = owner.Raw();
        record->carriedObject = carried;
        record->keepCarried = keep;
        PostEvent(record);
        EXPECT_EQ(host.LiveSinceBaseline().objects["Object"], 1);
        host.Poll();
        EXPECT_EQ(host.LiveSinceBaseline().objects["Object"], keep ? 1 : 0) << "keepCarried " << keep;
        if (keep) HostUnlockObject(carried);  // whoever kept it lets it go
        EXPECT_TRUE(host.LiveSinceBaseline().Empty());
    }
}

TEST_F(EventQueue, PurgeDropsCarriedReferences) {
    Object owner = NewObject();
    host.MarkBaseline();
    REALobject carried;
    {
        Object datagram = NewObject();
        carried = datagram.Raw();
        HostLockObject(carried);
    }
    SocketEvent* record = AcquireEvent();
    ASSERT_NE(record, nullptr);
    record->kind = kUDPEndpointKind;
    record->object = owner.Raw();
    record->carriedObject = carried;
    PostEvent(record);
    PurgeEvents(owner.Raw());
    EXPECT_TRUE(host.LiveSinceBaseline().Empty());
    EXPECT_EQ(EventsInUse(), 0);
}

TEST_F(EventQueue, PoolOf1024RecordsRunsOutWithoutHarm) {
    std::vector<SocketEvent*> taken;
    while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
    EXPECT_EQ(taken.size(), static_cast<size_t>(kEventPoolSize));
    EXPECT_EQ(AcquireEvent(), nullptr);
    Object a = NewObject();
    for (SocketEvent* record : taken) {
        record->kind = kTCPEndpointKind;
        record->object = a.Raw();
        PostEvent(record);
    }
    EXPECT_EQ(AcquireEvent(), nullptr);
    host.Poll();  // one record comes back
    SocketEvent* again = AcquireEvent();
    EXPECT_NE(again, nullptr);
    ReleaseEvent(again);
    PurgeEvents(a.Raw());
    EXPECT_EQ(EventsInUse(), 0);
}

TEST_F(EventQueue, EventsPostedFromOtherThreadsAreRaisedOnThePollingThread) {
    Object a = NewObject();
    REALobject raw = a.Raw();
    constexpr int kPerThread = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([raw, t] {
            for (int i = 0; i < kPerThread; ++i) Post(raw, kTCPEndpointKind, t * kPerThread + i);
        });
    }
    size_t wanted = 4 * kPerThread;
    EXPECT_TRUE(host.PollUntil([&] { return gRaised.size() == wanted; }));
    for (std::thread& w : workers) w.join();
    // Each thread's events keep their own order.
    std::vector<int> last(4, -1);
    for (const Raised& r : gRaised) {
        int t = r.code / kPerThread;
        EXPECT_GT(r.code, last[t]);
        last[t] = r.code;
    }
}
