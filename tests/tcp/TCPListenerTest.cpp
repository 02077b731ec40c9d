// TCPListener and ConnectionRequest, and connections whose both ends are
// endpoints of the plugin.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>

#include "TCPTestSupport.h"
#include "core/TavrelSocketEvents.h"
#include "platform/PlatformTesting.h"
#include "tcp/TCPListener.h"
#include "tcp/TCPListener_Win32.h"

namespace tcp_test {
namespace {

// What connections leave behind in the process when they are gone.
struct Footprint {
    int threads = 0;
    size_t sockets = 0;
    size_t descriptors = 0;
    size_t events = 0;

    // The four counts are read one after another, not at one instant, so a snapshot taken while
    // workers still wind down can mix two states. Callers therefore repeat the comparison through
    // Becomes instead of judging a single snapshot.
    static Footprint Now() {
        Footprint f;
        f.threads = ThreadCount();  // first: it ends the idle I/O threads
        f.sockets = platform_testing::LiveSockets();
        f.descriptors = platform_testing::OpenDescriptors();
        f.events = platform_testing::LiveEvents();
        return f;
    }
    // Exact equality on purpose: one socket or thread too many fails, and so does one too few, so
    // the earlier snapshot must be taken when nothing is still winding down.
    bool operator==(const Footprint& o) const {
        return threads == o.threads && sockets == o.sockets && descriptors == o.descriptors && events == o.events;
    }
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Footprint. Without it PrintToString would show the raw bytes of the struct.
void PrintTo(const Footprint& f, std::ostream* os) {
    *os << "threads " << f.threads << ", sockets " << f.sockets << ", descriptors " << f.descriptors << ", events "
        << f.events;
}

// Fixture for tests with a listener of the plugin. Listening stores the chosen port for the
// clients to connect to, and AcceptInto fills accepted from inside the NewConnection handler, so
// both change only as the helpers run and the script polls.
class ListenerTest : public TCPTest {
protected:
    // A listener on a port the system chose, Bound raised.
    Object Listening(std::shared_ptr<ListenerLog> log) {
        // The log has to be a fresh one, because Bound is expected to be counted exactly once, and
        // before any poll, since Listen raises it itself. The checks are EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        Object listener = NewListener(log);
        EXPECT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
        EXPECT_EQ(log->bound, 1);
        port = host->Get(listener, "Port").AsInteger();
        EXPECT_GT(port, 0);
        return listener;
    }

    // Accepts every request into a new endpoint kept in `accepted`.
    void AcceptInto(std::shared_ptr<ListenerLog> log, std::shared_ptr<EndpointLog> endpointLog) {
        // The handler shares ownership of endpointLog but does not capture log, which stores the
        // handler and would otherwise keep itself alive. All endpoints accepted here report to the
        // one endpointLog, so its counters add up over connections: a second accepted connection
        // makes connected 2.
        log->onConnection = [this, endpointLog](Object, Object request) {
            Object endpoint = NewEndpoint(endpointLog);
            EXPECT_TRUE(host->Call(endpoint, "Accept", {request}).AsBoolean());
            accepted.push_back(endpoint);
        };
    }

    // An accepting listener, a plain peer connected from `from`, and the
    // endpoint that accepted it; ready once Connected was raised.
    struct AcceptedConnection {
        // The members are destroyed in reverse order, so endpoint and listener drop their
        // references before the two logs do. peerFd is a bare descriptor that the test itself must
        // close.
        std::shared_ptr<ListenerLog> log = std::make_shared<ListenerLog>();
        std::shared_ptr<EndpointLog> endpointLog = std::make_shared<EndpointLog>();
        Object listener;
        Object endpoint;
        int peerFd = -1;  // the plain side
        bool ready = false;
    };

    // A failed wait is reported through ready, and endpoint then stays empty, so a test must check
    // ready before it uses endpoint. The endpoint is taken from accepted.at(0), which is right
    // only for the first connection a test accepts.
    AcceptedConnection AcceptOne(const char* from) {
        AcceptedConnection conn;
        AcceptInto(conn.log, conn.endpointLog);
        conn.listener = Listening(conn.log);
        conn.peerFd = PlainConnect(port, "127.0.0.1", from);
        conn.ready = PollUntil([&] { return conn.endpointLog->connected == 1; });
        if (conn.ready) conn.endpoint = accepted.at(0);
        return conn;
    }

    // The i-th connection of `client` to the listening port and its end:
    // Connected on both sides, `bytes` written unless empty, closed by the
    // client, the accepted endpoint disconnected and destroyed.
    void ConnectAndClose(const Object& client, EndpointLog& clientLog, EndpointLog& serverLog, int i,
                         const std::string& bytes = "") {
        // The counters are never reset, so i must start at 1 with fresh logs and rise by one per
        // call: the third call waits until both sides count 3 connections. An ASSERT here only
        // leaves this function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(host->Call(client, "Connect").AsBoolean());
        ASSERT_TRUE(PollUntil([&] { return clientLog.connected == i && serverLog.connected == i; }));
        if (!bytes.empty()) host->Call(client, "Write", {bytes});
        host->Call(client, "Close");
        ASSERT_TRUE(PollUntil([&] { return serverLog.disconnected == i; }));
        accepted.clear();         // destroys the accepted endpoint
        clientLog.order.clear();  // the logs' own growth is not the plugin's
        serverLog.order.clear();
    }

    void TearDown() override {
        // Members of a fixture are destroyed only after TearDown has returned, so without this
        // line the accepted endpoints would outlive the teardown of the base fixture.
        accepted.clear();
        TCPTest::TearDown();
    }

    int port = 0;
    std::vector<Object> accepted;
};

TEST_F(ListenerTest, ListenOnPortZeroShowsThePortChosen) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    EXPECT_EQ(log->opens, 1);
    EXPECT_FALSE(host->Get(listener, "Listening").AsBoolean());
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    EXPECT_EQ(log->bound, 1);
    EXPECT_TRUE(host->Get(listener, "Listening").AsBoolean());
    int chosen = host->Get(listener, "Port").AsInteger();
    int fd = PlainConnect(chosen);
    EXPECT_GE(fd, 0);
    CloseFd(fd);
    // This drops the test's reference, and the count is checked with no poll in between: Closes
    // has to be raised during the destruction itself, not from the event queue.
    listener.Reset();
    EXPECT_EQ(log->closes, 1);
}

TEST_F(ListenerTest, ListenOnAPortInUseFails) {
    int busy = 0;
    // The plain socket holds the port until the end of the test. It does not count in LiveSockets,
    // so the later wait for zero sockets shows that the listener closed the one whose bind failed.
    int fd = PlainListen(&busy);
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    EXPECT_FALSE(host->Call(listener, "Listen", {busy}).AsBoolean());
    EXPECT_FALSE(host->Get(listener, "Listening").AsBoolean());
    // The failure shows in three places: the false result and LastErrorCode at once, and the Error
    // event only when the queue is drained.
    EXPECT_EQ(host->Get(listener, "LastErrorCode").AsInteger(), -3247);
    Drain();
    EXPECT_EQ(log->errors, std::vector<int32_t>{-3247});
    EXPECT_EQ(log->bound, 0);
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
    CloseFd(fd);
}

TEST_F(ListenerTest, ListenWhileListeningReplacesSocketAndThread) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = Listening(log);
    int first = port;
    // Counted while the first socket listens, so its thread is included. After the second Listen
    // the same number must return: the new thread is there and the old one has gone. The fixture's
    // port still holds the old port, as only Listening updates it.
    int threads = ThreadCount();
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    EXPECT_TRUE(ThreadsBecome(threads)) << ThreadCount();
    EXPECT_TRUE(LiveSocketsBecome(1u)) << platform_testing::LiveSockets();
    EXPECT_LT(PlainConnect(first), 0);  // the old socket is gone
}

TEST_F(ListenerTest, ListeningPropertyListensOnPortAndStops) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    // A port found free may be taken by a parallel test before the listener
    // binds it; try another then.
    int wanted = 0;
    for (int attempt = 0; attempt < 20 && !host->Get(listener, "Listening").AsBoolean(); ++attempt) {
        wanted = UnusedPort();
        host->Set(listener, "Port", wanted);
        host->Set(listener, "Listening", true);
    }
    ASSERT_TRUE(host->Get(listener, "Listening").AsBoolean());
    // Still one after failed attempts, because only the bind that succeeded raises Bound.
    EXPECT_EQ(log->bound, 1);
    int fd = PlainConnect(wanted);
    EXPECT_GE(fd, 0);
    CloseFd(fd);
    // Taken while listening, so stopping must bring the count down by exactly one, the listener's
    // thread.
    int threads = ThreadCount();
    host->Set(listener, "Listening", false);
    EXPECT_FALSE(host->Get(listener, "Listening").AsBoolean());
    EXPECT_TRUE(ThreadsBecome(threads - 1)) << ThreadCount();
    EXPECT_LT(PlainConnect(wanted), 0);
}

struct BindCase {
    bool useLocalAddress;
    const char* localAddress;
    bool reachableElsewhere;  // a connection to 127.0.0.2 gets through
};

void PrintTo(const BindCase& c, std::ostream* os) {
    *os << "UseLocalAddress " << c.useLocalAddress << ", LocalAddress \"" << c.localAddress << "\"";
}

class ListenerBind : public ListenerTest, public ::testing::WithParamInterface<BindCase> {};

// LocalAddress restricts the bind only when UseLocalAddress asks for it.
TEST_P(ListenerBind, BindsWhereAsked) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    host->Set(listener, "UseLocalAddress", GetParam().useLocalAddress);
    host->Set(listener, "LocalAddress", GetParam().localAddress);
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    port = host->Get(listener, "Port").AsInteger();
    int nearPeer = PlainConnect(port, "127.0.0.1");
    int farPeer = PlainConnect(port, "127.0.0.2");
    EXPECT_GE(nearPeer, 0);
    EXPECT_EQ(farPeer >= 0, GetParam().reachableElsewhere);
    CloseFd(nearPeer);
    CloseFd(farPeer);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenerBind,
                         ::testing::Values(BindCase{true, "127.0.0.1", false}, BindCase{false, "127.0.0.1", true},
                                           BindCase{true, "", true}),
                         [](const auto& testInfo) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite, so the dotted address cannot serve as
                             // one. A further case needs a name of its own here, as each of these
                             // three is already taken by one case.
                             const BindCase& c = testInfo.param;
                             if (!c.useLocalAddress) return std::string("AddressNotUsed");
                             return std::string(*c.localAddress ? "OnlyThatAddress" : "NoAddressGiven");
                         });

TEST_F(ListenerTest, UnusableLocalAddressIsRefusedNotWidened) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    host->Set(listener, "UseLocalAddress", true);
    // A host name is not looked up here. With port 0 no port can be in use, so the address is the
    // only reason left for the failure.
    host->Set(listener, "LocalAddress", "localhost");
    EXPECT_FALSE(host->Call(listener, "Listen", {0}).AsBoolean());
    Drain();
    EXPECT_EQ(log->errors, std::vector<int32_t>{-3150});
}

TEST_F(ListenerTest, LocalAddressCannotChangeWhileListening) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = NewListener(log);
    host->Set(listener, "LocalAddress", "127.0.0.1");
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    // The assignment raises no error and is simply dropped; reading the property back is how a
    // script can tell.
    host->Set(listener, "LocalAddress", "127.0.0.9");
    EXPECT_EQ(host->Get(listener, "LocalAddress").AsString(), "127.0.0.1");
}

TEST_F(ListenerTest, NewConnectionCarriesThePeersAddress) {
    auto log = std::make_shared<ListenerLog>();
    std::vector<std::string> addresses;
    // Starts as a number, so that the later check for nil proves the handler ran and DDPAddress
    // really returned nil.
    Value ddp = 1;
    log->onConnection = [&](Object, Object request) {
        addresses.push_back(host->Call(request, "Address").AsString());
        ddp = host->Call(request, "DDPAddress");
    };
    Object listener = Listening(log);
    int fd = PlainConnect(port, "127.0.0.1", "127.0.0.5");
    ASSERT_TRUE(PollUntil([&] { return log->connections == 1; }));
    Drain();
    EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.5"});
    EXPECT_TRUE(ddp.IsNil());
    // Neither accepted nor refused: closed as the request went back.
    bool closed = false;
    ReadUntilClosed(fd, &closed);
    EXPECT_TRUE(closed);
    CloseFd(fd);
}

TEST_F(ListenerTest, RefuseClosesAndTheRequestCannotBeAcceptedAfter) {
    auto log = std::make_shared<ListenerLog>();
    auto endpointLog = std::make_shared<EndpointLog>();
    // Starts as true, so the test also fails if the handler never runs.
    bool acceptedAfterRefuse = true;
    log->onConnection = [&](Object, Object request) {
        host->Call(request, "Refuse");
        host->Call(request, "Refuse");  // a second time does nothing
        Object endpoint = NewEndpoint(endpointLog);
        acceptedAfterRefuse = host->Call(endpoint, "Accept", {request}).AsBoolean();
        // The endpoint is kept beyond the handler so that its Error event, which Accept queued for
        // the refused request, still has an object to be raised on.
        accepted.push_back(endpoint);
    };
    Object listener = Listening(log);
    int fd = PlainConnect(port);
    ASSERT_TRUE(PollUntil([&] { return log->connections == 1; }));
    EXPECT_FALSE(acceptedAfterRefuse);
    Drain();
    EXPECT_EQ(endpointLog->errors, std::vector<int32_t>{-4});
    bool closed = false;
    ReadUntilClosed(fd, &closed);
    EXPECT_TRUE(closed);
    CloseFd(fd);
}

TEST_F(ListenerTest, AcceptOfNilFails) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    EXPECT_FALSE(host->Call(endpoint, "Accept", {Value()}).AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -4);
}

TEST_F(ListenerTest, ReturnedRequestServesTheNextConnectionAndAKeptOneIsCleared) {
    auto log = std::make_shared<ListenerLog>();
    log->keepRequests = true;
    Object listener = Listening(log);
    int first = PlainConnect(port);
    ASSERT_TRUE(PollUntil([&] { return log->connections == 1; }));
    // The handler has returned by now, and the request went back to the listener with its address
    // cleared. The script's reference stays valid but no longer stands for a connection, so the
    // Accept below fails.
    EXPECT_EQ(host->Call(log->requests[0], "Address").AsString(), "0.0.0.0");
    auto endpointLog = std::make_shared<EndpointLog>();
    Object late = NewEndpoint(endpointLog);
    EXPECT_FALSE(host->Call(late, "Accept", {log->requests[0]}).AsBoolean());
    int second = PlainConnect(port);
    ASSERT_TRUE(PollUntil([&] { return log->connections == 2; }));
    // Both entries are the same object: the returned request was used again instead of a new one
    // being made.
    EXPECT_EQ(log->requests[0], log->requests[1]);
    // Releases the kept requests while the listener still exists. Left in the log they would be
    // let go only after it, as locals are destroyed in reverse order.
    log->requests.clear();
    CloseFd(first);
    CloseFd(second);
}

// A request kept past its handler may be read while the listener's worker
// fills it for a later connection (the thread sanitizer watches this).
TEST_F(ListenerTest, KeptRequestCanBeReadWhileTheWorkerRefillsIt) {
    auto log = std::make_shared<ListenerLog>();
    log->keepRequests = true;
    Object listener = Listening(log);
    int first = PlainConnect(port);
    ASSERT_TRUE(PollUntil([&] { return log->connections == 1; }));
    Object kept = log->requests.at(0);
    int second = PlainConnect(port, "127.0.0.1", "127.0.0.9");
    EXPECT_TRUE(WaitWithoutPolling([&] { return host->Call(kept, "Address").AsString() == "127.0.0.9"; }));
    log->requests.clear();
    CloseFd(first);
    CloseFd(second);
}

TEST_F(ListenerTest, AcceptedEndpointKnowsItsPeerUntilDisconnected) {
    AcceptedConnection conn = AcceptOne("127.0.0.7");
    ASSERT_TRUE(conn.ready);
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "127.0.0.7");
    host->Set(conn.endpoint, "LocalAddress", "127.0.0.1");  // bound: ignored
    EXPECT_EQ(host->Get(conn.endpoint, "LocalAddress").AsString(), "");
    CloseFd(conn.peerFd);
    ASSERT_TRUE(PollUntil([&] { return conn.endpointLog->disconnected == 1; }));
    // The peer's address is forgotten once Disconnected has been raised. The endpoint is then no
    // longer bound, so the same LocalAddress assignment that was ignored above now takes effect.
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "");
    host->Set(conn.endpoint, "LocalAddress", "127.0.0.1");
    EXPECT_EQ(host->Get(conn.endpoint, "LocalAddress").AsString(), "127.0.0.1");
}

// The peer of an accepted connection that ended is not shown for a connection
// the endpoint makes itself, even before the old Disconnected is raised.
TEST_F(ListenerTest, ConnectAfterAnAcceptedConnectionEndedShowsNoPeer) {
    AcceptedConnection conn = AcceptOne("127.0.0.7");
    ASSERT_TRUE(conn.ready);
    CloseFd(conn.peerFd);
    // Waiting without polling lets the worker notice the close while its Disconnected stays
    // unraised, which is the state this test needs before Connect.
    ASSERT_TRUE(WaitWithoutPolling([&] { return !host->Get(conn.endpoint, "Connected").AsBoolean(); }));
    int plainPort = 0;
    int plain = PlainListen(&plainPort);
    host->Set(conn.endpoint, "Address", "127.0.0.1");
    host->Set(conn.endpoint, "Port", plainPort);
    ASSERT_TRUE(host->Call(conn.endpoint, "Connect").AsBoolean());
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "");
    // The count is 2 because the accepted connection was the first. The address is checked again
    // afterwards, since the polls may have raised the old Disconnected meanwhile.
    ASSERT_TRUE(PollUntil([&] { return conn.endpointLog->connected == 2; }));
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "");
    CloseFd(plain);
}

// Close after a remote close discards the queued Disconnected, and with it
// the peer's address.
TEST_F(ListenerTest, CloseAfterTheRemoteClosedForgetsThePeer) {
    AcceptedConnection conn = AcceptOne("127.0.0.7");
    ASSERT_TRUE(conn.ready);
    CloseFd(conn.peerFd);
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));  // Disconnected
    host->Call(conn.endpoint, "Close");
    Drain();
    // Drain raises whatever is queued, so zero here means that Close took the event out of the
    // queue.
    EXPECT_EQ(conn.endpointLog->disconnected, 0);
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "");
}

// A Disconnected raised after the endpoint took a new connection leaves the
// new connection's peer address in place.
TEST_F(ListenerTest, LateDisconnectedKeepsTheNextConnectionsPeer) {
    AcceptedConnection conn = AcceptOne("127.0.0.7");
    ASSERT_TRUE(conn.ready);
    // The waits below compare the length of the queue with 1 and 2, so it has to be empty first.
    Drain();
    // The second connection goes to the same, by then unconnected, endpoint.
    conn.log->onConnection = [&](Object, Object request) {
        EXPECT_TRUE(host->Call(conn.endpoint, "Accept", {request}).AsBoolean());
    };
    int second = PlainConnect(port, "127.0.0.1", "127.0.0.8");
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));  // NewConnection
    CloseFd(conn.peerFd);
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 2; }));  // then Disconnected
    ASSERT_TRUE(PollUntil([&] { return conn.endpointLog->disconnected == 1; }));
    Drain();
    EXPECT_EQ(conn.endpointLog->connected, 2);
    EXPECT_TRUE(host->Get(conn.endpoint, "Connected").AsBoolean());
    EXPECT_EQ(host->Get(conn.endpoint, "RemoteAddress").AsString(), "127.0.0.8");
    CloseFd(second);
}

TEST_F(ListenerTest, StopLeavesAQueuedConnectionAcceptable) {
    auto log = std::make_shared<ListenerLog>();
    auto endpointLog = std::make_shared<EndpointLog>();
    endpointLog->readOnData = true;
    AcceptInto(log, endpointLog);
    Object listener = Listening(log);
    int fd = PlainConnect(port);
    ASSERT_TRUE(SendAll(fd, "still here"));
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));  // NewConnection, not raised
    // Stop ends the listening only. The connection already taken into a request keeps its socket,
    // and the bytes sent before the stop are still there to read once the handler accepts it.
    host->Call(listener, "Stop");
    EXPECT_FALSE(host->Get(listener, "Listening").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return endpointLog->received == "still here"; }));
    EXPECT_EQ(log->connections, 1);
    CloseFd(fd);
}

TEST_F(ListenerTest, DestroyedListenerReleasesRequestsStillQueued) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = Listening(log);
    int fd = PlainConnect(port);
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));
    // No poll has run, so the event still holds a request with an open socket. Destroying the
    // listener must empty the queue without raising it and close that socket too, which the client
    // then sees as the end of its connection.
    listener.Reset();
    EXPECT_EQ(log->connections, 0);
    EXPECT_EQ(QueuedEventCount(), 0);
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
    bool closed = false;
    ReadUntilClosed(fd, &closed);
    EXPECT_TRUE(closed);
    CloseFd(fd);
}

// With every event record taken, a connection waits in the backlog instead
// of being accepted into a request that no event would carry.
TEST_F(ListenerTest, ConnectionWaitsWhileNoEventRecordIsFree) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = Listening(log);
    TCPListenerData* data = ListenerData(listener.Raw());
    std::vector<SocketEvent*> taken;
    while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
    int fd = PlainConnect(port);
    // The worker has seen the connection and noted that it could not take it. Nothing is queued at
    // this point, and the client does nothing further: releasing the records alone must get the
    // connection offered.
    ASSERT_TRUE(WaitWithoutPolling([&] { return HasPendingAccepts(data); }));
    EXPECT_EQ(QueuedEventCount(), 0);
    for (SocketEvent* record : taken) ReleaseEvent(record);
    ASSERT_TRUE(PollUntil([&] { return log->connections == 1; }));
    bool closed = false;
    ReadUntilClosed(fd, &closed);
    EXPECT_TRUE(closed);
    CloseFd(fd);
}

// An object posting as fast as records come free (a busy connection) cannot
// keep a waiting connection from its listener: records go by turns, and the
// listener's turn comes while the other still posts.
TEST_F(ListenerTest, AWaitingConnectionIsOfferedWhileAnotherObjectPostsWithoutPause) {
    auto log = std::make_shared<ListenerLog>();
    Object listener = Listening(log);
    TCPListenerData* data = ListenerData(listener.Raw());
    Object busyObject = host->New("Object");
    // A second owner of events with no socket behind it, which competes with the listener for the
    // same records.
    EventOwner busy{};
    OpenEventOwner(&busy, busyObject.Raw(), kADSPEndpointKind, 0);  // raises nothing
    std::vector<SocketEvent*> taken;
    while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
    int fd = PlainConnect(port);
    ASSERT_TRUE(WaitWithoutPolling([&] { return HasPendingAccepts(data); }));
    std::atomic<bool> stop{false};
    // Started while all records are still taken, so that the poster is already competing when they
    // are released. It posts at most 20000 times and yields after each.
    std::thread poster([&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            PostCodeEvent(&busy, 0, i);
            std::this_thread::yield();
        }
    });
    for (SocketEvent* record : taken) ReleaseEvent(record);
    EXPECT_TRUE(PollUntil([&] { return log->connections == 1; }));
    stop = true;
    // The thread uses busy, so it must have ended before the owner is closed.
    poster.join();
    CloseEventOwner(&busy);
    bool closed = false;
    ReadUntilClosed(fd, &closed);
    CloseFd(fd);
}

TEST_F(ListenerTest, ManyMiBEachWayArriveIntact) {
    auto serverLog = std::make_shared<EndpointLog>();
    serverLog->readOnData = true;
    auto log = std::make_shared<ListenerLog>();
    AcceptInto(log, serverLog);
    Object listener = Listening(log);
    auto clientLog = std::make_shared<EndpointLog>();
    clientLog->readOnData = true;
    Object client = ConnectedEndpoint(clientLog, port);
    // The client being connected says nothing yet about the other side: accepted is filled by the
    // NewConnection handler, so at(0) is valid only after this wait.
    ASSERT_TRUE(PollUntil([&] { return serverLog->connected == 1; }));
    Object server = accepted.at(0);
    const size_t kSize = 6u << 20;
    // 6u << 20 is 6291456 bytes for each direction. The two patterns differ, so bytes delivered to
    // the wrong side would fail the checksums as surely as lost ones. The sizes are awaited with
    // >=, and surplus bytes then show in the checksum.
    std::string up = Pattern(kSize, 7);
    std::string down = Pattern(kSize, 8);
    host->Call(client, "Write", {up});
    host->Call(server, "Write", {down});
    ASSERT_TRUE(PollUntil([&] {
        return serverLog->received.size() >= kSize && clientLog->received.size() >= kSize &&
               clientLog->sendComplete > 0 && serverLog->sendComplete > 0;
    }));
    EXPECT_EQ(Checksum(serverLog->received), Checksum(up));
    EXPECT_EQ(Checksum(clientLog->received), Checksum(down));
    EXPECT_EQ(host->Get(client, "OutputBufferSize").AsInteger(), 0);
    EXPECT_TRUE(clientLog->errors.empty());
    EXPECT_TRUE(serverLog->errors.empty());
}

TEST_F(ListenerTest, FortyClientsAtOnceAreAllServed) {
    auto serverLog = std::make_shared<EndpointLog>();
    auto log = std::make_shared<ListenerLog>();
    AcceptInto(log, serverLog);
    Object listener = Listening(log);
    // Each accepted endpoint echoes what it reads.
    serverLog->readOnData = false;
    const int kClients = 40;
    // Sized before the threads start, so each writes only its own element and no lock is needed;
    // the results are read after the joins. The threads use plain sockets only, and all calls to
    // the host stay on this thread.
    std::vector<std::string> echoes(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = PlainConnect(port);
            std::string message = "client " + std::to_string(i) + ";";
            if (fd >= 0 && SendAll(fd, message)) echoes[i] = ReadBytes(fd, message.size());
            CloseFd(fd);
        });
    }
    // The echo is done in the condition, not in a handler, because the endpoints share one log
    // that does not say which of them has data. The result is kept instead of asserted: returning
    // early would destroy joinable threads, which ends the process.
    bool done = PollUntil([&] {
        for (Object& endpoint : accepted) {
            std::string bytes = host->Call(endpoint, "ReadAll").AsString();
            if (!bytes.empty()) host->Call(endpoint, "Write", {bytes});
        }
        return serverLog->disconnected == kClients;
    });
    for (std::thread& t : clients) t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(log->connections, kClients);
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(echoes[i], "client " + std::to_string(i) + ";");
}

// A burst several times the requests a listener starts with is offered
// whole, in the order the connections came, while the requests made for it
// take the rest of the backlog.
TEST_F(ListenerTest, ABurstBeyondTheFirstRequestsIsOfferedInOrder) {
    auto log = std::make_shared<ListenerLog>();
    std::vector<std::string> offered;
    log->onConnection = [&](Object, Object request) { offered.push_back(host->Call(request, "Address").AsString()); };
    Object listener = Listening(log);
    const int kClients = 4 * kRequestPoolSize + 1;
    std::vector<std::string> came;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        came.push_back("127.0.0." + std::to_string(10 + i));
        fds.push_back(PlainConnect(port, "127.0.0.1", came.back().c_str()));
        ASSERT_GE(fds.back(), 0);
    }
    EXPECT_TRUE(PollUntil([&] { return log->connections == kClients; }));
    EXPECT_EQ(offered, came);
    for (int fd : fds) CloseFd(fd);
}

TEST_F(ListenerTest, TwoHundredCyclesLeaveNothingBehind) {
    auto serverLog = std::make_shared<EndpointLog>();
    auto log = std::make_shared<ListenerLog>();
    AcceptInto(log, serverLog);
    Object listener = Listening(log);
    // Marked after the listener is up, so that only what the cycles create is counted. The client
    // lives in the inner block and is gone before the comparison.
    host->MarkBaseline();
    const Footprint before = Footprint::Now();
    auto clientLog = std::make_shared<EndpointLog>();
    {
        Object client = EndpointTo(clientLog, port);
        for (int i = 1; i <= 200; ++i) ASSERT_NO_FATAL_FAILURE(ConnectAndClose(client, *clientLog, *serverLog, i, "x"));
        EXPECT_EQ(clientLog->disconnected, 200);
    }
    Drain();
    EXPECT_TRUE(Becomes([&] { return Footprint::Now() == before; }))
        << ::testing::PrintToString(Footprint::Now()) << " after, before " << ::testing::PrintToString(before);
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
}

// Idle workers (the listener's, an accepted endpoint's and a connected
// one's) sleep in the kernel until something concerns them, and still wake
// at once when something does.
TEST_F(ListenerTest, IdleWorkersSleepUntilSomethingConcernsThem) {
    auto serverLog = std::make_shared<EndpointLog>();
    serverLog->readOnData = true;
    auto log = std::make_shared<ListenerLog>();
    AcceptInto(log, serverLog);
    Object listener = Listening(log);
    auto clientLog = std::make_shared<EndpointLog>();
    Object client = ConnectedEndpoint(clientLog, port);
    ASSERT_TRUE(PollUntil([&] { return serverLog->connected == 1; }));
    Drain();
    // Read only after Drain, when both connections are up and nothing is left to raise. The limit
    // of 3 below leaves one return from the kernel for each of the three workers.
    uint64_t before = platform_testing::KernelWaits();
    // The interval is what is measured: three workers that woke every 10 ms
    // would return from the kernel about ninety times in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(platform_testing::KernelWaits() - before, 3u);
    host->Call(client, "Write", {"ping"});
    ASSERT_TRUE(PollUntil([&] { return serverLog->received == "ping"; }));
    int fd = PlainConnect(port);
    ASSERT_TRUE(PollUntil([&] { return serverLog->connected == 2; }));
    CloseFd(fd);
    client.Reset();
}

// Connections that come and go by the ten thousand leave threads,
// descriptors, sockets, event objects and resident memory where the first
// thousand left them: pooled threads are reused, not piled up.
TEST_F(ListenerTest, TenThousandCyclesStayFlat) {
    // The warm-up is part of the total: cycles 1 to 1000 let pools and the allocator settle, and
    // 1001 to 10000 are the 9000 that are measured.
    constexpr int kWarmUp = 1000;
    constexpr int kCycles = 10000;
    auto serverLog = std::make_shared<EndpointLog>();
    auto log = std::make_shared<ListenerLog>();
    AcceptInto(log, serverLog);
    Object listener = Listening(log);
    host->MarkBaseline();
    auto clientLog = std::make_shared<EndpointLog>();
    Object client = EndpointTo(clientLog, port);
    for (int i = 1; i <= kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(ConnectAndClose(client, *clientLog, *serverLog, i));
    const Footprint before = Footprint::Now();
    // Read after Footprint::Now, which has just ended the idle threads, so their memory does not
    // blur the starting value.
    long resident = ResidentKiB();
    for (int i = kWarmUp + 1; i <= kCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(ConnectAndClose(client, *clientLog, *serverLog, i));
    EXPECT_EQ(clientLog->disconnected, kCycles);
    EXPECT_TRUE(Becomes([&] { return Footprint::Now() == before; }))
        << ::testing::PrintToString(Footprint::Now()) << " after, before " << ::testing::PrintToString(before);
    // 2048 KiB over 9000 cycles is about 233 bytes each, so a steady leak of more than that per
    // connection fails. Sanitized builds are left out, as sanitizers hold back freed memory and
    // keep records of their own.
    if (!kSanitized) { EXPECT_LT(ResidentKiB() - resident, 2048) << "resident memory grew with the cycles"; }
    // The client was created after the baseline was marked, so it has to go before the live
    // objects are compared with it.
    client.Reset();
    Drain();
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
}

}  // namespace
}  // namespace tcp_test
