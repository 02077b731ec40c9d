// Nothing lost and nothing stranded: bursts of clients, events that found the
// pool full, errors whose event went, a peer's close reported with bytes
// unread, reused handle values and addresses that are no address.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "TCPTestSupport.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoThreads.h"
#include "platform/PlatformTesting.h"
#include "tcp/TCPEndpoint.h"

namespace tcp_test {
namespace {

class HardeningTest : public TCPTest {
protected:
    void TearDown() override {
        for (int fd : clients) CloseFd(fd);
        clients.clear();
        accepted.clear();
        acceptedLogs.clear();
        CloseFd(listening);
        TCPTest::TearDown();
    }

    // A listener whose NewConnection accepts each request at once into a new
    // endpoint that reads whatever arrives.
    Object AcceptingListener() {
        auto log = std::make_shared<ListenerLog>();
        listenerLog = log;
        log->onConnection = [this](Object, Object request) {
            auto endpointLog = std::make_shared<EndpointLog>();
            endpointLog->readOnData = true;
            Object endpoint = NewEndpoint(endpointLog);
            EXPECT_TRUE(host->Call(endpoint, "Accept", {request}).AsBoolean());
            accepted.push_back(endpoint);
            acceptedLogs.push_back(endpointLog);
        };
        Object listener = NewListener(log);
        EXPECT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
        port = host->Get(listener, "Port").AsInteger();
        return listener;
    }

    TCPEndpointData* Data(const Object& endpoint) { return EndpointData(endpoint.Raw()); }

    int port = 0;
    int listening = -1;
    std::shared_ptr<ListenerLog> listenerLog;
    std::vector<int> clients;
    std::vector<Object> accepted;
    std::vector<std::shared_ptr<EndpointLog>> acceptedLogs;
};

struct Burst {
    int clients;
    int rounds;
};

class BurstTest : public HardeningTest, public ::testing::WithParamInterface<Burst> {};

// Every client of a burst that reaches the backlog is offered exactly once,
// however the request pool and the event records run out and come back.
TEST_P(BurstTest, EveryClientIsOfferedExactlyOnce) {
    const Burst burst = GetParam();
    if (burst.clients > 200) {
        if (!EnoughDescriptors(static_cast<long>(burst.clients) * 6 + 256))
            GTEST_SKIP() << "needs a limit of open files of " << burst.clients * 6 + 256;
        if (SystemBacklogLimit() < burst.clients) GTEST_SKIP() << "net.core.somaxconn is below " << burst.clients;
    }
    Object listener = AcceptingListener();
    for (int round = 0; round < burst.rounds; ++round) {
        // All connect before the script polls once: the whole burst waits in
        // the backlog.
        for (int i = 0; i < burst.clients; ++i) {
            int fd = PlainConnect(port);
            ASSERT_GE(fd, 0) << "client " << i;
            clients.push_back(fd);
        }
        for (int i = 0; i < burst.clients; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "<%05d>", i);
            ASSERT_TRUE(SendAll(clients[static_cast<size_t>(i)], id));
        }
        auto allArrived = [&] {
            if (acceptedLogs.size() < static_cast<size_t>(burst.clients)) return false;
            for (auto& log : acceptedLogs)
                if (log->received.size() < 7) return false;
            return true;
        };
        ASSERT_TRUE(PollUntil(allArrived, 60000))
            << "round " << round << ": " << acceptedLogs.size() << " of " << burst.clients << " offered";
        EXPECT_EQ(listenerLog->connections, burst.clients * (round + 1));
        std::set<std::string> ids;
        for (auto& log : acceptedLogs) {
            EXPECT_EQ(log->received.size(), 7u);
            ids.insert(log->received);
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(burst.clients)) << "each client once";
        for (int fd : clients) CloseFd(fd);
        clients.clear();
        ASSERT_TRUE(PollUntil([&] {
            for (auto& log : acceptedLogs)
                if (log->disconnected == 0) return false;
            return true;
        }));
        accepted.clear();
        acceptedLogs.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BurstTest, ::testing::Values(Burst{40, 5}, Burst{200, 3}, Burst{1000, 1}),
                         [](const ::testing::TestParamInfo<Burst>& param) {
                             return std::to_string(param.param.clients) + "Clients";
                         });

// Bursts of plain connects, all made before the script polls: each is offered
// exactly once, in every round, and the script refuses it or accepts it and
// closes the endpoint at once, so no endpoint outlives its offer. Under Wine
// this is what the listener's backstop for a lost FD_ACCEPT is for.
struct PlainBurst {
    int clients;
    int rounds;
};

class PlainBurstTest : public HardeningTest, public ::testing::WithParamInterface<PlainBurst> {};

TEST_P(PlainBurstTest, EveryConnectIsOfferedOnceInEveryRound) {
    const PlainBurst burst = GetParam();
    if (!EnoughDescriptors(static_cast<long>(burst.clients) * 4 + 256))
        GTEST_SKIP() << "needs a limit of open files of " << burst.clients * 4 + 256;
    if (SystemBacklogLimit() < burst.clients) GTEST_SKIP() << "net.core.somaxconn is below " << burst.clients;
    auto log = std::make_shared<ListenerLog>();
    // The log's own handler holds it by a plain pointer: a shared one would
    // keep the log alive for ever.
    log->onConnection = [this, counts = log.get()](Object, Object request) {
        if (counts->connections % 2 == 0) {
            host->Call(request, "Refuse");
            return;
        }
        Object endpoint = NewEndpoint(std::make_shared<EndpointLog>());
        EXPECT_TRUE(host->Call(endpoint, "Accept", {request}).AsBoolean());
        host->Call(endpoint, "Close");
    };
    Object listener = NewListener(log);
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    port = host->Get(listener, "Port").AsInteger();
    for (int round = 0; round < burst.rounds; ++round) {
        for (int i = 0; i < burst.clients; ++i) {
            int fd = PlainConnect(port);
            ASSERT_GE(fd, 0) << "round " << round << ", client " << i;
            clients.push_back(fd);
        }
        const int offered = burst.clients * (round + 1);
        ASSERT_TRUE(PollUntil([&] { return log->connections >= offered; }, 60000))
            << "round " << round << ": " << log->connections - burst.clients * round << " of " << burst.clients
            << " offered";
        // Each client sees its connection end: every one was offered.
        for (int fd : clients) {
            bool closed = false;
            ReadUntilClosed(fd, &closed);
            EXPECT_TRUE(closed) << "round " << round;
        }
        Drain();
        EXPECT_EQ(log->connections, offered) << "round " << round << ": a connection offered twice";
        for (int fd : clients) CloseFd(fd);
        clients.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlainBurstTest, ::testing::Values(PlainBurst{200, 5}, PlainBurst{1000, 3}),
                         [](const ::testing::TestParamInfo<PlainBurst>& param) {
                             return std::to_string(param.param.clients) + "Clients";
                         });

// Two thousand clients connected at once to a listener of the plugin, each
// echoed once by the endpoint that accepted it: every one is served, by a
// fixed number of I/O threads, whatever their number, and once all are closed no
// thread is left beyond those there were before.
TEST_F(HardeningTest, TwoThousandSimultaneousConnectionsAreAllEchoed) {
    constexpr int kClients = 2000;
    if (!EnoughDescriptors(kClients * 3 + 256)) GTEST_SKIP() << "needs a limit of open files of " << kClients * 3 + 256;
    if (SystemBacklogLimit() < kClients) GTEST_SKIP() << "net.core.somaxconn is below " << kClients;
    const int threads = ThreadCount();
    auto log = std::make_shared<ListenerLog>();
    int echoed = 0;
    log->onConnection = [this, &echoed](Object, Object request) {
        auto endpointLog = std::make_shared<EndpointLog>();
        Object endpoint = NewEndpoint(endpointLog);
        EXPECT_TRUE(host->Call(endpoint, "Accept", {request}).AsBoolean());
        // The handler holds the endpoint by its raw log only: echo what came.
        Host* h = host.get();
        endpointLog->onData = [h, endpoint, &echoed]() mutable {
            std::string bytes = h->Call(endpoint, "ReadAll").AsString();
            if (bytes.empty()) return;
            h->Call(endpoint, "Write", {bytes});
            ++echoed;
        };
        accepted.push_back(endpoint);
        acceptedLogs.push_back(endpointLog);
    };
    Object listener = NewListener(log);
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    port = host->Get(listener, "Port").AsInteger();
    for (int i = 0; i < kClients; ++i) {
        int fd = PlainConnect(port);
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
    }
    for (int i = 0; i < kClients; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "<%05d>", i);
        ASSERT_TRUE(SendAll(clients[static_cast<size_t>(i)], id)) << "client " << i;
    }
    ASSERT_TRUE(PollUntil([&] { return echoed == kClients; }, 120000)) << echoed << " of " << kClients << " echoed";
    EXPECT_EQ(log->connections, kClients);
    // The accepted connections on the completion port's threads, the
    // listener on one group's.
    EXPECT_LE(IoGroupCount(), kPortThreads + 1);
    for (int i = 0; i < kClients; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "<%05d>", i);
        ASSERT_EQ(ReadBytes(clients[static_cast<size_t>(i)], 7), id) << "client " << i;
    }
    for (int fd : clients) CloseFd(fd);
    clients.clear();
    ASSERT_TRUE(PollUntil(
        [&] {
            for (auto& endpointLog : acceptedLogs)
                if (endpointLog->disconnected == 0) return false;
            return true;
        },
        60000));
    for (auto& endpointLog : acceptedLogs) endpointLog->onData = nullptr;
    accepted.clear();
    acceptedLogs.clear();
    host->Set(listener, "Listening", false);
    EXPECT_TRUE(ThreadsBecome(threads)) << ThreadCount() << " threads, not " << threads;
}

// A refused connect whose Error event a Close discards before any poll still
// leaves its code in LastErrorCode.
TEST_F(HardeningTest, WorkerErrorReachesLastErrorCodeWithoutItsEvent) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, UnusedPort());
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));  // refused, not raised
    host->Call(endpoint, "Close");
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3260);
    Drain();
    EXPECT_TRUE(log->errors.empty()) << "the event went with the close";
}

// What could not be queued while every record was taken is owed, and raised
// once records are free, with no new activity to prompt it.
struct OwedCase {
    const char* event;
    // Brings the endpoint (connected to `peer` when connectFirst) to post it.
    std::function<void(Host&, Object&, int peer)> provoke;
    bool connectFirst;
    std::function<int(const EndpointLog&)> count;
};

class OwedEventTest : public HardeningTest, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(OwedEventTest, IsRaisedOnceARecordIsFree) {
    const OwedCase& c = GetParam();
    listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    auto log = std::make_shared<EndpointLog>();
    int target = std::string(c.event) == "Error" ? UnusedPort() : port;
    Object endpoint = EndpointTo(log, target);
    int peer = -1;
    if (c.connectFirst) {
        ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
        ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
        peer = PlainAccept(listening);
        clients.push_back(peer);
    }
    std::vector<SocketEvent*> taken;
    while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
    c.provoke(*host, endpoint, peer);
    EXPECT_TRUE(WaitWithoutPolling([&] { return PendingEventCount(&Data(endpoint)->events) != 0; })) << c.event;
    for (SocketEvent* record : taken) ReleaseEvent(record);
    EXPECT_TRUE(PollUntil([&] { return c.count(*log) == 1; })) << c.event << " never raised";
    Drain();
    EXPECT_EQ(c.count(*log), 1) << c.event;
    if (std::string(c.event) == "Error") {
        EXPECT_EQ(log->errors, std::vector<int32_t>{-3260});
        EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3260);
    }
    if (std::string(c.event) == "DataAvailable") { EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "hello"); }
}

INSTANTIATE_TEST_SUITE_P(
    Events, OwedEventTest,
    ::testing::Values(OwedCase{"Connected", [](Host& h, Object& e, int) { h.Call(e, "Connect"); }, false,
                               [](const EndpointLog& l) { return l.connected; }},
                      OwedCase{"Error", [](Host& h, Object& e, int) { h.Call(e, "Connect"); }, false,
                               [](const EndpointLog& l) { return static_cast<int>(l.errors.size()); }},
                      OwedCase{"DataAvailable", [](Host&, Object&, int peer) { SendAll(peer, "hello"); }, true,
                               [](const EndpointLog& l) { return l.dataAvailable; }},
                      OwedCase{"SendComplete", [](Host& h, Object& e, int) { h.Call(e, "Write", {"out"}); }, true,
                               [](const EndpointLog& l) { return l.sendComplete; }},
                      OwedCase{"Disconnected", [](Host&, Object&, int peer) { ShutdownSending(peer); }, true,
                               [](const EndpointLog& l) { return l.disconnected; }}),
    [](const ::testing::TestParamInfo<OwedCase>& param) { return std::string(param.param.event); });

// More events than records under ordinary load: every endpoint still learns
// of its connection and of its bytes, once each.
TEST_F(HardeningTest, LoadBeyondThePoolLosesNoEvent) {
    const int kEndpoints = 520;  // Connected and DataAvailable each: more than 1024 records
    if (!EnoughDescriptors(kEndpoints * 6 + 256)) GTEST_SKIP() << "needs more open files";
    listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    std::vector<Object> endpoints;
    std::vector<std::shared_ptr<EndpointLog>> logs;
    for (int i = 0; i < kEndpoints; ++i) {
        logs.push_back(std::make_shared<EndpointLog>());
        endpoints.push_back(EndpointTo(logs.back(), port));
        ASSERT_TRUE(host->Call(endpoints.back(), "Connect").AsBoolean());
        int fd = PlainAccept(listening);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    for (int fd : clients) ASSERT_TRUE(SendAll(fd, std::string(100, 'b')));
    ASSERT_TRUE(WaitWithoutPolling([&] {
        for (Object& endpoint : endpoints)
            if (host->Get(endpoint, "InputBufferSize").AsInteger() < 100) return false;
        return true;
    }));
    ASSERT_TRUE(PollUntil(
        [&] {
            for (auto& log : logs)
                if (log->connected != 1 || log->dataAvailable != 1) return false;
            return true;
        },
        60000));
    Drain();
    for (auto& log : logs) {
        EXPECT_EQ(log->connected, 1);
        EXPECT_EQ(log->dataAvailable, 1);
    }
}

// Windows may report FD_CLOSE while bytes remain: they are received as the
// script makes room, and Disconnected follows the last of them.
TEST_F(HardeningTest, CloseReportedWithBytesUnreadLosesNone) {
    platform_testing::ReportCloseEarly(true);
    listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    for (bool readInHandler : {true, false}) {
        auto log = std::make_shared<EndpointLog>();
        log->readOnData = readInHandler;
        Object endpoint = EndpointTo(log, port);
        host->Set(endpoint, "InputBufferCapacity", 4);
        ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
        ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
        int peer = PlainAccept(listening);
        ASSERT_TRUE(SendAll(peer, "0123456789"));
        CloseFd(peer);
        if (!readInHandler) {
            // The script reads only now and then, four bytes at most.
            ASSERT_TRUE(PollUntil([&] {
                log->received += host->Call(endpoint, "ReadAll").AsString();
                return log->disconnected == 1;
            }));
        }
        ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; }));
        log->received += host->Call(endpoint, "ReadAll").AsString();
        EXPECT_EQ(log->received, "0123456789") << readInHandler;
        EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    }
}

// With handle values reused at once, a connection the script's thread ends
// while its worker serves events must leave the next socket of that value
// alone: the new connection sees its own Connected and bytes.
TEST_F(HardeningTest, ReusedHandleReachesOnlyItsOwnConnection) {
    platform_testing::ReuseHandles(true);
    listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    for (int round = 0; round < 40; ++round) {
        auto lostLog = std::make_shared<EndpointLog>();
        Object lost = EndpointTo(lostLog, port);
        ASSERT_TRUE(host->Call(lost, "Connect").AsBoolean());
        ASSERT_TRUE(PollUntil([&] { return lostLog->connected == 1; }));
        int lostPeer = PlainAccept(listening);
        ASSERT_TRUE(SendAll(lostPeer, "busy"));
        ResetAndClose(lostPeer);
        // Writes find the reset on the script's thread, racing the worker.
        ASSERT_TRUE(PollUntil([&] {
            host->Call(lost, "Write", {"x"});
            return !host->Get(lost, "Connected").AsBoolean();
        }));
        auto nextLog = std::make_shared<EndpointLog>();
        nextLog->readOnData = true;
        Object next = EndpointTo(nextLog, port);
        ASSERT_TRUE(host->Call(next, "Connect").AsBoolean());
        int nextPeer = PlainAccept(listening);
        ASSERT_TRUE(SendAll(nextPeer, "mine"));
        EXPECT_TRUE(PollUntil([&] { return nextLog->connected == 1 && nextLog->received == "mine"; }))
            << "round " << round;
        CloseFd(nextPeer);
    }
}

// A LocalAddress that is no dotted address makes inet_addr answer all ones:
// the bind is refused (10049) rather than made on every address.
TEST_F(HardeningTest, LocalAddressThatIsNoAddressIsRefused) {
    listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    for (const char* local : {"999.1.1.1", "not-an-address", "255.255.255.255"}) {
        auto log = std::make_shared<EndpointLog>();
        Object endpoint = EndpointTo(log, port);
        host->Set(endpoint, "LocalAddress", local);
        EXPECT_FALSE(host->Call(endpoint, "Connect").AsBoolean()) << local;
        EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), 10049) << local;
        Drain();
        EXPECT_EQ(log->errors, std::vector<int32_t>{10049}) << local;
        EXPECT_EQ(log->connected, 0) << local;
    }
}

}  // namespace
}  // namespace tcp_test
