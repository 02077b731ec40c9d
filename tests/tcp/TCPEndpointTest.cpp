// TCPEndpoint against a plain loopback peer: properties, reads and writes,
// events, closing, and the errors of connecting.
#include "PlainSockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <thread>

#include "TCPTestSupport.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoThreads.h"
#include "platform/PlatformTesting.h"
#include "tcp/TSBuffer.h"

namespace tcp_test {
namespace {

// Fixture that gives each test its own listening loopback socket made with plain calls. The
// endpoint under test connects to it, and the test plays the far side itself through raw
// descriptors. The endpoints are locals of the test bodies, so they are gone before TearDown
// closes the sockets held here.
class EndpointTest : public TCPTest {
protected:
    void SetUp() override {
        TCPTest::SetUp();
        // PlainListen writes the port it got into `port`. A fatal failure in SetUp makes the test
        // framework skip the test body, so the tests can use `listening` unchecked.
        listening = PlainListen(&port);
        ASSERT_GE(listening, 0);
    }
    void TearDown() override {
        // A test that closes `peer` itself puts -1 or a newly accepted descriptor there, so that a
        // number the system has since given to something else is not closed here.
        CloseFd(peer);
        CloseFd(listening);
        TCPTest::TearDown();
    }

    // An endpoint connected to a plain peer, whose end is `peer`.
    Object Connect(std::shared_ptr<EndpointLog> log) {
        // The kernel completes the handshake for a listening socket before anyone accepts, so the
        // endpoint can be connected first and accepted second, both on this one thread.
        Object endpoint = ConnectedEndpoint(log, port);
        peer = PlainAccept(listening);
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and fit void
        // functions only.
        EXPECT_GE(peer, 0);
        return endpoint;
    }

    // Waits until the endpoint holds n received bytes, raising no event.
    bool Holds(const Object& endpoint, int n) {
        // Asks for at least n, because TCP may deliver one send in several pieces. As nothing is
        // raised while waiting, a DataAvailable for these bytes is still queued when this returns,
        // and several tests count on that.
        return WaitWithoutPolling([&] { return host->Get(endpoint, "InputBufferSize").AsInteger() >= n; });
    }

    // -1 stands for "no descriptor", here and in `peer`.
    int listening = -1;
    int port = 0;
    int peer = -1;
};

TEST_F(EndpointTest, NewEndpointHasItsDefaults) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    // Nothing was polled since the endpoint was made, so Open is raised during creation itself and
    // not by way of the queue.
    EXPECT_EQ(log->opens, 1);
    EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    EXPECT_TRUE(host->Get(endpoint, "UseOrderlyRelease").AsBoolean());
    EXPECT_FALSE(host->Get(endpoint, "UseLocalAddress").AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), 0);
    EXPECT_EQ(host->Get(endpoint, "InputBufferCapacity").AsInteger(), 16384);
    EXPECT_EQ(host->Get(endpoint, "InputBufferAvailable").AsInteger(), 16384);
    EXPECT_EQ(host->Get(endpoint, "OutputBufferCapacity").AsInteger(), 16384);
    EXPECT_EQ(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);
    EXPECT_EQ(host->Get(endpoint, "Lookahead").AsString(), "");
    EXPECT_EQ(QueuedEventCount(), 0);
    endpoint.Reset();
    EXPECT_EQ(log->closes, 1);
    // The endpoint never connected, so dropping its last reference raises Close but no
    // Disconnected. The log can still be read because the test shares its ownership.
    EXPECT_EQ(log->disconnected, 0);
}

// One way to leave Connect without a usable target: the address never set, the address set to an
// empty string, or a port of 0.
struct MissingTarget {
    const char* address;  // nullptr: never set
    int port;
};

// The test framework calls this to show the parameter in its messages. The quotes tell an empty
// address (\"\":80) from one never set (nil:80).
void PrintTo(const MissingTarget& t, std::ostream* os) {
    *os << (t.address ? "\"" + std::string(t.address) + "\"" : std::string("nil")) << ":" << t.port;
}

class ConnectWithoutTarget : public EndpointTest, public ::testing::WithParamInterface<MissingTarget> {};

TEST_P(ConnectWithoutTarget, FailsWithNoAddressAndStartsNoThread) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    if (GetParam().address) host->Set(endpoint, "Address", GetParam().address);
    host->Set(endpoint, "Port", GetParam().port);
    // Counted before Connect, so a worker started for the hopeless attempt would show as one
    // thread too many.
    int threads = ThreadCount();
    EXPECT_FALSE(host->Call(endpoint, "Connect").AsBoolean());
    EXPECT_TRUE(ThreadsBecome(threads)) << ThreadCount();
    // Read before Drain: the code has to be there as soon as Connect has returned false, without
    // waiting for queued events.
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3154);
    Drain();
    // Compares the whole list, so the same error reported twice would fail as well.
    EXPECT_EQ(log->errors, std::vector<int32_t>{-3154});
}

INSTANTIATE_TEST_SUITE_P(Targets, ConnectWithoutTarget,
                         ::testing::Values(MissingTarget{nullptr, 80}, MissingTarget{"127.0.0.1", 0},
                                           MissingTarget{"", 80}),
                         [](const auto& testInfo) {
                             const MissingTarget& m = testInfo.param;
                             // A non-empty address occurs only in the row whose port is 0, hence
                             // NoPort. The pointer is tested before it is dereferenced, and the
                             // three names have to differ, as they become test names.
                             return std::string(m.address ? (*m.address ? "NoPort" : "EmptyAddress") : "NilAddress");
                         });

TEST_F(EndpointTest, RefusedConnectReportsErrorAndStaysUnconnected) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, UnusedPort());
    // True means only that the attempt has started. The refusal comes later from the worker and
    // reaches the script as an event, so it has to be polled for.
    EXPECT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return !log->errors.empty(); }));
    EXPECT_EQ(log->errors, std::vector<int32_t>{-3260});
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3260);
    EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    EXPECT_EQ(log->connected, 0);
}

// The worker's error is stored when it is raised; raised after a later one
// of the script's thread, it must not bring LastErrorCode back to itself.
TEST_F(EndpointTest, LastErrorCodeKeepsTheLatestError) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, UnusedPort());
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    // Waiting without polling parks the worker's -3260 in the queue. Polling here would raise it
    // before the second error exists, and the order under test would not arise.
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() == 1; }));  // refused, not raised
    // Port 0 makes the next Connect fail on the spot with -3154, while the older -3260 is still
    // queued.
    host->Set(endpoint, "Port", 0);
    EXPECT_FALSE(host->Call(endpoint, "Connect").AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3154);
    Drain();
    // The handlers see both errors in the order they happened, -3260 and then -3154, yet raising
    // the older one leaves LastErrorCode at the newer.
    EXPECT_EQ(log->errors, (std::vector<int32_t>{-3260, -3154}));
    EXPECT_EQ(host->Get(endpoint, "LastErrorCode").AsInteger(), -3154);
}

TEST_F(EndpointTest, BindToAnAddressNotOnThisMachineReportsTheSocketsNumber) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, port);
    host->Set(endpoint, "LocalAddress", "192.0.2.1");  // documentation range, never local
    // Binding is done within Connect, so this failure shows in its return value, unlike a refusal
    // by the remote side.
    EXPECT_FALSE(host->Call(endpoint, "Connect").AsBoolean());
    Drain();
    // 10049 is the Winsock number for an address that is not available (WSAEADDRNOTAVAIL). The
    // test expects that number on every platform it is built for.
    EXPECT_EQ(log->errors, std::vector<int32_t>{10049});
    // The endpoint is still alive here, so the socket made for the failed attempt must be released
    // by the failure and not by the destructor.
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
}

TEST_F(EndpointTest, ConnectBindsLocalAddressAndPort) {
    int localPort = UnusedPort();
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, port);
    host->Set(endpoint, "LocalAddress", "127.0.0.1");
    host->Set(endpoint, "LocalPort", localPort);
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Accepts directly and not through PlainAccept, because the address of the connecting side is
    // needed to see which local port was bound.
    peer = ::accept(listening, reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_GE(peer, 0);
    // sin_port is in network byte order and has to be converted before it is compared.
    EXPECT_EQ(ntohs(from.sin_port), localPort);
    EXPECT_EQ(host->Get(endpoint, "RemoteAddress").AsString(), "");  // filled by Accept only
}

TEST_F(EndpointTest, BytesTravelBothWays) {
    auto log = std::make_shared<EndpointLog>();
    log->readOnData = true;
    Object endpoint = Connect(log);
    // The length is given because the text holds a NUL: 5 + 1 + 4 = 10 bytes. Built from the bare
    // literal, the string would end after \"hello\", and a write that stops at a NUL would go
    // unnoticed.
    host->Call(endpoint, "Write", {std::string("hello\0peer", 10)});
    EXPECT_EQ(ReadBytes(peer, 10), std::string("hello\0peer", 10));
    ASSERT_TRUE(PollUntil([&] { return log->sendComplete == 1; }));
    ASSERT_TRUE(SendAll(peer, "and back"));
    // With readOnData set, the log collects the bytes while events are raised, so waiting for them
    // has to poll.
    ASSERT_TRUE(PollUntil([&] { return log->received == "and back"; }));
    EXPECT_EQ(log->order.front(), "Open");
    EXPECT_EQ(log->order.at(1), "Connected");
}

TEST_F(EndpointTest, ReadTakesWhatItIsAskedFor) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "abcdefgh"));
    ASSERT_TRUE(Holds(endpoint, 8));
    // Looking ahead takes nothing: all 8 bytes are still there for the reads below.
    EXPECT_EQ(host->Get(endpoint, "Lookahead").AsString(), "abcdefgh");
    // A count of 0 is a real request for no bytes. It must not be treated like -1, which takes
    // everything.
    EXPECT_TRUE(host->Call(endpoint, "Read", {0}).AsString().empty());
    EXPECT_EQ(host->Get(endpoint, "InputBufferSize").AsInteger(), 8);
    EXPECT_EQ(host->Call(endpoint, "Read", {3}).AsString(), "abc");
    // 3 of the 8 bytes are gone, so asking for 10 gives the remaining 5 at once and does not wait
    // for more.
    EXPECT_EQ(host->Call(endpoint, "Read", {10}).AsString(), "defgh");
    EXPECT_EQ(host->Get(endpoint, "InputBufferSize").AsInteger(), 0);
    ASSERT_TRUE(SendAll(peer, "xyz"));
    ASSERT_TRUE(Holds(endpoint, 3));
    // -1 asks for all that is held.
    EXPECT_EQ(host->Call(endpoint, "Read", {-1}).AsString(), "xyz");
}

TEST_F(EndpointTest, StreamsCarryBytesBothWays) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    Object out = host->New("TavrelStream");
    host->Call(out, "WriteString", {"stream bytes"});
    // No position is set between WriteString and WriteStream, and still all 12 bytes have to
    // arrive.
    host->Call(endpoint, "WriteStream", {out});
    EXPECT_EQ(ReadBytes(peer, 12), "stream bytes");
    ASSERT_TRUE(SendAll(peer, "0123456789"));
    ASSERT_TRUE(Holds(endpoint, 10));
    Object first = host->Call(endpoint, "ReadStream", {4}).AsObject();
    ASSERT_FALSE(first.IsNil());
    EXPECT_EQ(host->Get(first, "Size").AsInteger(), 4);
    // The stream comes back positioned at its start, so the script can read it without seeking
    // first.
    EXPECT_EQ(host->Get(first, "Position").AsInteger(), 0);
    EXPECT_EQ(host->Call(first, "ReadString", {4}).AsString(), "0123");
    Object rest = host->Call(endpoint, "ReadAllStream").AsObject();
    ASSERT_FALSE(rest.IsNil());
    EXPECT_EQ(host->Call(rest, "ReadString", {6}).AsString(), "456789");
    // With nothing left to read the answer is nil and not an empty stream, so a caller has to
    // check before using it.
    EXPECT_TRUE(host->Call(endpoint, "ReadAllStream").IsNil());
}

TEST_F(EndpointTest, WriteGrowsTheOutputBufferToFit) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    std::string bytes = Pattern(20000, 1);
    host->Call(endpoint, "Write", {bytes});
    // 20000 bytes exceed the default of 16384. The capacity grows to exactly the size written,
    // without rounding, and stays there after the send.
    EXPECT_EQ(host->Get(endpoint, "OutputBufferCapacity").AsInteger(), 20000);
    EXPECT_EQ(ReadBytes(peer, bytes.size()), bytes);
}

// While other events wait, a Write leaves its send to the group thread.
// Whatever the script does next, the peer gets what a send at once would
// have given it, in the order written; another endpoint's DataAvailable
// keeps the queue busy.
struct BusyWrite {
    const char* name;
    size_t size;  // of the Write made while the queue is busy
    // What the script does next; answers the bytes it wrote besides.
    std::string (*then)(Host& host, Object& endpoint);
    bool closes;  // the peer then meets the connection's end
};

void PrintTo(const BusyWrite& c, std::ostream* os) { *os << c.name; }

// What the script may do after the deferred Write, one row each. The lambdas capture nothing and
// so convert to the plain function pointer in `then`; they take the endpoint by reference because
// one row has to drop the caller's own handle.
const BusyWrite kBusyWrites[] = {
    {"ThenClose", 5000,
     [](Host& h, Object& endpoint) {
         h.Call(endpoint, "Close");
         return std::string();
     },
     true},
    {"ThenDestroy", 5000,
     [](Host&, Object& endpoint) {
         // Drops the test's reference, so the 5000 bytes still have to go out although the
         // endpoint object is being destroyed. The handle is nil afterwards.
         endpoint.Reset();
         return std::string();
     },
     true},
    {"ThenOutputBufferSize", 5000,
     [](Host& h, Object& endpoint) {
         // A send at once would have emptied the buffer, so the script must see 0 used and the
         // full 16384 available, even if the group thread has not sent the 5000 bytes yet.
         EXPECT_EQ(h.Get(endpoint, "OutputBufferSize").AsInteger(), 0);
         EXPECT_EQ(h.Get(endpoint, "OutputBufferAvailable").AsInteger(), 16384);
         return std::string();
     },
     false},
    {"ThenSmallerCapacity", 5000,
     [](Host& h, Object& endpoint) {
         // 10 is far below the 5000 bytes just written. Shrinking the buffer must not cut off
         // bytes that count as sent.
         h.Set(endpoint, "OutputBufferCapacity", 10);
         return std::string();
     },
     false},
    {"TwiceKeepsTheCapacity", 10000,
     [](Host& h, Object& endpoint) {
         std::string more = Pattern(10000, 13);
         h.Call(endpoint, "Write", {more});
         // Together the writes make 20000 bytes, more than 16384. After a send at once the second
         // would have met an empty buffer, so the first 10000 must not count and the capacity must
         // not grow.
         EXPECT_EQ(h.Get(endpoint, "OutputBufferCapacity").AsInteger(), 16384);
         return more;
     },
     false},
    {"ThenWriteOnceQuiet", 5000,
     [](Host& h, Object& endpoint) {
         // Lets the queue run empty, so this second Write is made with no event waiting. Its 3000
         // bytes must still follow the 5000 left to the group thread.
         EXPECT_TRUE(h.PollUntil([] { return QueuedEventCount() == 0; }, kDeadlineMs));
         std::string more = Pattern(3000, 14);
         h.Call(endpoint, "Write", {more});
         return more;
     },
     false},
    {"MoreThanTheSocketTakes", 8 << 20, [](Host&, Object&) { return std::string(); }, false},
};

class EndpointWriteWhileBusy : public EndpointTest, public ::testing::WithParamInterface<BusyWrite> {};

TEST_P(EndpointWriteWhileBusy, PeerGetsWhatASendAtOnceGives) {
    auto busyLog = std::make_shared<EndpointLog>();
    Object busy = ConnectedEndpoint(busyLog, port);
    // Accepted before the tested endpoint connects, so that this descriptor surely belongs to
    // `busy` and the one Connect accepts to `endpoint`.
    int busyPeer = PlainAccept(listening);
    ASSERT_GE(busyPeer, 0);
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(busyPeer, "busy"));
    // The event must stay queued. Polling here would raise it, and the Write below would no longer
    // meet a busy queue.
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() > 0; }));
    std::string bytes = Pattern(GetParam().size, 12);
    host->Call(endpoint, "Write", {bytes});
    // Adds whatever the step wrote after the first Write, which gives the full byte sequence the
    // peer should see. From here on `endpoint` may be nil.
    bytes += GetParam().then(*host, endpoint);
    bool closed = false;
    // A connection that stays open has no end to read up to, so those cases read exactly the
    // expected count. The closing cases read to the end, which would also reveal surplus bytes.
    std::string got = GetParam().closes ? ReadUntilClosed(peer, &closed) : ReadBytes(peer, bytes.size());
    EXPECT_EQ(closed, GetParam().closes);
    EXPECT_EQ(got.size(), bytes.size());
    // Sizes and checksums are compared in place of the strings, so a failure does not print up to
    // 8 MiB of data.
    EXPECT_EQ(Checksum(got), Checksum(bytes));
    // Only for cases that leave the connection open: after ThenDestroy there is no endpoint left
    // to ask.
    if (!GetParam().closes) {
        EXPECT_TRUE(PollUntil([&] { return log->sendComplete > 0; }));
        EXPECT_EQ(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);
        EXPECT_TRUE(log->errors.empty());
    }
    CloseFd(busyPeer);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointWriteWhileBusy, ::testing::ValuesIn(kBusyWrites),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Connections the script closes while events wait are closed by the port's
// threads, and those beyond the room the hand-over has are closed at once:
// either way each peer reads what was written, then the end, and no socket
// is left.
TEST_F(EndpointTest, ManyClosedWhileEventsWaitEachEndAfterTheirBytes) {
    // Taken before `busy` and the others exist, so the count at the end must come back to this
    // value once all of them are dropped.
    const size_t sockets = platform_testing::LiveSockets();
    auto busyLog = std::make_shared<EndpointLog>();
    Object busy = ConnectedEndpoint(busyLog, port);
    int busyPeer = PlainAccept(listening);
    ASSERT_GE(busyPeer, 0);
    constexpr int kCount = 300;
    std::vector<std::shared_ptr<EndpointLog>> logs;
    std::vector<Object> endpoints;
    std::vector<int> peers;
    for (int i = 0; i < kCount; ++i) {
        logs.push_back(std::make_shared<EndpointLog>());
        endpoints.push_back(ConnectedEndpoint(logs.back(), port));
        // Accepting after each connect pairs peers[i] with endpoints[i] and keeps the 300
        // connections from piling up in the listen backlog.
        peers.push_back(PlainAccept(listening));
        ASSERT_GE(peers.back(), 0);
    }
    ASSERT_TRUE(SendAll(busyPeer, "busy"));
    ASSERT_TRUE(WaitWithoutPolling([] { return QueuedEventCount() > 0; }));
    // Nothing polls in this loop, so the event of `busy` stays queued through all 300 writes and
    // closes.
    for (int i = 0; i < kCount; ++i) {
        host->Call(endpoints[i], "Write", {Pattern(100, i)});
        host->Call(endpoints[i], "Close");
    }
    for (int i = 0; i < kCount; ++i) {
        bool closed = false;
        // Each connection was given its own index as the pattern argument, so each peer is checked
        // against the bytes meant for it.
        EXPECT_EQ(ReadUntilClosed(peers[i], &closed), Pattern(100, i)) << "connection " << i;
        EXPECT_TRUE(closed) << "connection " << i;
        CloseFd(peers[i]);
        EXPECT_TRUE(logs[i]->errors.empty()) << "connection " << i;
    }
    CloseFd(busyPeer);
    endpoints.clear();
    // `busy` was also made after the first count, so its socket has to go before the counts can
    // match.
    busy = Object();
    EXPECT_TRUE(LiveSocketsBecome(sockets)) << platform_testing::LiveSockets();
}

// Whatever went through a connection, it holds no buffer memory once idle:
// the buffers take memory as bytes come and give it back once drained, and
// the capacities the script sees stay as they were.
TEST_F(EndpointTest, IdleConnectionGivesItsBufferMemoryBack) {
    // The count is shared by all buffers of the process, so the test measures its change from here
    // and not its absolute value.
    const long baseline = static_cast<long>(TSBuffer::BlockBytes());
    // Signed, so that falling below the baseline shows as a negative number and not as a huge one.
    auto held = [baseline] { return static_cast<long>(TSBuffer::BlockBytes()) - baseline; };
    auto log = std::make_shared<EndpointLog>();
    log->readOnData = true;
    Object endpoint = Connect(log);
    EXPECT_EQ(held(), 0);

    const std::string up = Pattern(1 << 20, 9);
    const std::string down = Pattern(1 << 20, 10);
    bool sent = false;
    // Sends from a second thread because 1 MiB is far more than the 16384-byte input buffer: the
    // send may block until this thread polls and the handler reads.
    std::thread sender([&] { sent = SendAll(peer, up); });
    bool received = PollUntil([&] { return log->received.size() >= up.size(); });
    sender.join();
    // Checked only after the join. `sent` is written by the other thread, and leaving the test
    // with the thread still joinable would end the process.
    ASSERT_TRUE(sent && received);
    EXPECT_EQ(Checksum(log->received), Checksum(up));
    host->Call(endpoint, "Write", {down});
    EXPECT_EQ(Checksum(ReadBytes(peer, down.size())), Checksum(down));
    ASSERT_TRUE(PollUntil([&] { return log->sendComplete > 0; }));
    EXPECT_TRUE(WaitWithoutPolling([&] { return held() == 0; })) << held() << " bytes held";
    EXPECT_EQ(host->Get(endpoint, "InputBufferCapacity").AsInteger(), 16384);
    EXPECT_EQ(host->Get(endpoint, "InputBufferAvailable").AsInteger(), 16384);
    // The capacity grew to 1 MiB for the large Write and stays there, although the memory behind
    // it has been given back.
    EXPECT_EQ(host->Get(endpoint, "OutputBufferCapacity").AsInteger(), 1 << 20);

    // Bytes the peer sent before its close are held until read, then the
    // memory goes too.
    log->readOnData = false;
    log->received.clear();
    const std::string last = Pattern(20000, 11);
    ASSERT_TRUE(SendAll(peer, last));
    // 16384 is the most the buffer can hold. The other 20000 - 16384 = 3616 bytes have to wait
    // outside it until the script reads.
    ASSERT_TRUE(Holds(endpoint, 16384));
    EXPECT_EQ(held(), 16384) << "a full input buffer holds its capacity";
    ShutdownSending(peer);
    // Each ReadAll makes room, so that the 3616 waiting bytes, and after them the end of the
    // stream, can come through. Without reading here the buffer would stay full.
    ASSERT_TRUE(PollUntil([&] {
        log->received += host->Call(endpoint, "ReadAll").AsString();
        return log->disconnected == 1;
    }));
    log->received += host->Call(endpoint, "ReadAll").AsString();
    EXPECT_EQ(log->received, last);
    EXPECT_TRUE(WaitWithoutPolling([&] { return held() == 0; })) << held() << " bytes held";
}

TEST_F(EndpointTest, WriteWhileUnconnectedKeepsNothing) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    host->Call(endpoint, "Write", {"lost"});
    // Bytes written without a connection are dropped and not saved for a later one.
    EXPECT_EQ(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);
    EXPECT_TRUE(host->Call(endpoint, "Read", {4}).AsString().empty());
}

TEST_F(EndpointTest, ShrinkingInputCapacityKeepsTheOldestBytes) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    std::string bytes = Pattern(300, 2);
    ASSERT_TRUE(SendAll(peer, bytes));
    ASSERT_TRUE(Holds(endpoint, 300));
    host->Set(endpoint, "InputBufferCapacity", 100);
    // 300 bytes are held and the new capacity is 100. The first 100 stay and fill the buffer, so
    // nothing is available, and the last 200 are lost.
    EXPECT_EQ(host->Get(endpoint, "InputBufferAvailable").AsInteger(), 0);
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), bytes.substr(0, 100));
}

TEST_F(EndpointTest, FullInputBufferHoldsThePeerBackUntilRead) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    host->Set(endpoint, "InputBufferCapacity", 1000);
    std::string bytes = Pattern(5000, 3);
    // Returns although the endpoint takes only 1000 bytes for now, because the sockets' own
    // buffers hold the rest.
    ASSERT_TRUE(SendAll(peer, bytes));
    ASSERT_TRUE(Holds(endpoint, 1000));
    std::string got;
    ASSERT_TRUE(PollUntil([&] {
        // From a full buffer of 1000, reading 700 leaves 300 and room for 700 more. The transfer
        // goes on only as these reads make room, and the size must not pass 1000 at any point.
        got += host->Call(endpoint, "Read", {700}).AsString();
        EXPECT_LE(host->Get(endpoint, "InputBufferSize").AsInteger(), 1000);
        return got.size() >= bytes.size();
    }));
    EXPECT_EQ(got, bytes);
}

TEST_F(EndpointTest, OneDataAvailableIsQueuedAtATime) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "one"));
    ASSERT_TRUE(Holds(endpoint, 3));
    ASSERT_TRUE(SendAll(peer, "two"));
    // Waits until the second send has been buffered too, so that an extra event for it would
    // already be in the queue when it is counted.
    ASSERT_TRUE(Holds(endpoint, 6));
    EXPECT_EQ(QueuedEventCount(), 1);
    Drain();
    EXPECT_EQ(log->dataAvailable, 1);
    // One event covers both arrivals, so a handler has to read everything held and not expect one
    // event for each send.
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "onetwo");
}

TEST_F(EndpointTest, RemoteCloseLeavesReceivedBytesReadable) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "last words"));
    ASSERT_TRUE(Holds(endpoint, 10));
    ShutdownSending(peer);
    // Connected turns false as soon as the close is noticed, before the script has been given
    // Disconnected.
    ASSERT_TRUE(WaitWithoutPolling([&] { return !host->Get(endpoint, "Connected").AsBoolean(); }));
    ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; }));
    EXPECT_EQ(log->dataAvailable, 0);  // discarded by the close
    EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    // After the close, Read with a count and ReadAllStream give nothing, although bytes are held.
    // Lookahead and ReadAll still give them, and the two failed attempts must not have used them
    // up.
    EXPECT_TRUE(host->Call(endpoint, "Read", {4}).AsString().empty());
    EXPECT_TRUE(host->Call(endpoint, "ReadAllStream").IsNil());
    EXPECT_EQ(host->Get(endpoint, "Lookahead").AsString(), "last words");
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "last words");
    bool closed = false;
    // The peer shut down only its sending side. That it now reads the end shows that the endpoint
    // closed its own side in answer.
    ReadUntilClosed(peer, &closed);
    EXPECT_TRUE(closed);
}

TEST_F(EndpointTest, PeerThatSendsAndClosesAtOnceLosesNothing) {
    auto log = std::make_shared<EndpointLog>();
    log->readOnData = true;
    Object endpoint = Connect(log);
    std::string bytes = Pattern(300000, 4);
    // 300000 bytes are many times the input buffer of 16384, so the endpoint has to go on
    // receiving after the peer has closed.
    ASSERT_TRUE(SendAll(peer, bytes));
    CloseFd(peer);
    peer = -1;
    ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; }));
    // The close discards a DataAvailable still queued, so the last bytes may not have been
    // announced to the handler. They are fetched here before comparing.
    log->received += host->Call(endpoint, "ReadAll").AsString();
    EXPECT_EQ(log->received.size(), bytes.size());
    EXPECT_EQ(Checksum(log->received), Checksum(bytes));
}

TEST_F(EndpointTest, CloseRaisesDisconnectedBeforeItReturns) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "pending"));
    ASSERT_TRUE(Holds(endpoint, 7));
    host->Call(endpoint, "Close");
    // No polling in between: Close raises Disconnected itself.
    EXPECT_EQ(log->disconnected, 1);
    EXPECT_EQ(QueuedEventCount(), 0);  // the queued DataAvailable went with it
    EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    // Close drops the events but not the bytes already received.
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "pending");
    bool closed = false;
    ReadUntilClosed(peer, &closed);
    EXPECT_TRUE(closed);
    host->Call(endpoint, "Close");  // no socket: nothing raised
    host->Call(endpoint, "Disconnect");
    EXPECT_EQ(log->disconnected, 1);
}

// The script's last reference may go in the Disconnected that Close raises.
TEST_F(EndpointTest, HandlerOfCloseMayDropTheEndpoint) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    // Moved and not copied, so that `victim` is the test's only reference and the Reset in the
    // handler drops the last one while Close is still running.
    Object victim = std::move(endpoint);
    log->onDisconnected = [&] { victim.Reset(); };
    host->Call(victim, "Close");
    EXPECT_EQ(log->disconnected, 1);
    EXPECT_EQ(log->closes, 1);
    EXPECT_TRUE(victim.IsNil());
    // Nothing may be left alive: the running Close has to let go of the endpoint too once it is
    // done.
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
}

TEST_F(EndpointTest, ConnectedPropertyConnectsAndCloses) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log);
    host->Set(endpoint, "Connected", false);  // not connected: nothing
    EXPECT_EQ(log->disconnected, 0);
    host->Set(endpoint, "Address", "127.0.0.1");
    host->Set(endpoint, "Port", port);
    host->Set(endpoint, "Connected", true);
    ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
    host->Set(endpoint, "Connected", true);  // connected: nothing
    Drain();
    EXPECT_EQ(log->connected, 1);
    host->Set(endpoint, "Connected", false);
    // Setting the property to false acts like Close: Disconnected has been raised by the time Set
    // returns.
    EXPECT_EQ(log->disconnected, 1);
}

TEST_F(EndpointTest, ConnectWhileConnectedClosesFirst) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    // Counted with the first connection up, so any thread the reconnect leaves behind would show.
    int threads = ThreadCount();
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    // The old connection's Disconnected is raised inside the Connect call, before the new
    // connection is reported.
    EXPECT_EQ(log->disconnected, 1);
    ASSERT_TRUE(PollUntil([&] { return log->connected == 2; }));
    EXPECT_TRUE(ThreadsBecome(threads)) << ThreadCount();
    // One is the endpoint's new socket. The plain listener and peer are open too but do not enter
    // this count.
    EXPECT_TRUE(LiveSocketsBecome(1u)) << platform_testing::LiveSockets();
}

// Bytes one connection left unsent or unread never reach the next one: the
// unsent ones were meant for the earlier peer.
TEST_F(EndpointTest, NextConnectionStartsWithEmptyBuffers) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "from the first peer"));
    ASSERT_TRUE(Holds(endpoint, 19));
    // The first peer reads nothing, so a large write stays partly unsent.
    host->Call(endpoint, "Write", {std::string(16 << 20, 'a')});
    // Confirms the setup: without unsent bytes left over, the checks after the reconnect would
    // prove nothing.
    ASSERT_GT(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);
    host->Call(endpoint, "Close");
    EXPECT_GT(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);  // kept, not sent
    CloseFd(peer);

    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    peer = PlainAccept(listening);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(PollUntil([&] { return log->connected == 2; }));
    // The old bytes were still counted after Close, so it is the new connection that clears them.
    EXPECT_EQ(host->Get(endpoint, "OutputBufferSize").AsInteger(), 0);
    EXPECT_EQ(host->Get(endpoint, "InputBufferSize").AsInteger(), 0);
    // Differs from the 'a' bytes of the first connection, so a leftover sent first would be read
    // in its place.
    host->Call(endpoint, "Write", {std::string("b")});
    EXPECT_EQ(ReadBytes(peer, 1), "b");
    ASSERT_TRUE(SendAll(peer, "second"));
    ASSERT_TRUE(Holds(endpoint, 6));
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "second");
}

// A Disconnected handler that connects again, raised by Connect on a
// connected endpoint, makes the one new connection.
TEST_F(EndpointTest, ReconnectingHandlerOfConnectMakesOneConnection) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    auto reconnected = std::make_shared<bool>(false);  // the handler outlives this scope
    // The log keeps this handler, and destroying the endpoint raises Disconnected once more. By
    // then the flag is set, so the handler returns before it touches `endpoint`. The flag also
    // stops it from connecting again on later disconnects.
    log->onDisconnected = [this, &endpoint, reconnected] {
        if (*reconnected) return;
        *reconnected = true;
        EXPECT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    };
    // The outer call still answers true, although the connection was made by the Connect inside
    // the handler.
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    EXPECT_EQ(log->disconnected, 1);
    ASSERT_TRUE(PollUntil([&] { return log->connected == 2; }));
    Drain();
    EXPECT_EQ(log->connected, 2);
    EXPECT_TRUE(LiveSocketsBecome(1u)) << platform_testing::LiveSockets();
    int second = PlainAccept(listening);
    // Otherwise the next accept would wait forever in the good case, where no further connection
    // is pending.
    plain_sockets::SetNonBlocking(listening);
    int third = static_cast<int>(::accept(listening, nullptr, nullptr));
    EXPECT_GE(second, 0);
    EXPECT_LT(third, 0) << "a second connection reached the peer";
    CloseFd(second);
    CloseFd(third);
}

TEST_F(EndpointTest, ConnectAfterAFailedConnectEndsTheEarlierWorkerAndSocket) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = EndpointTo(log, UnusedPort());
    // Taken before the first Connect, so it includes neither a connect worker nor the completion
    // port's threads.
    int threads = ThreadCount();
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return !log->errors.empty(); }));
    host->Set(endpoint, "Port", port);
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
    // The completion port's threads, started by the first connection.
    EXPECT_TRUE(ThreadsBecome(threads + kPortThreads)) << ThreadCount();
    EXPECT_TRUE(LiveSocketsBecome(1u)) << platform_testing::LiveSockets();
    endpoint.Reset();
    // With the last connection gone, the completion port's threads end as well and the count is
    // back where it began.
    EXPECT_TRUE(ThreadsBecome(threads)) << ThreadCount();
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
}

TEST_F(EndpointTest, DestroyingAConnectedEndpointClosesAndDiscardsItsEvents) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    ASSERT_TRUE(SendAll(peer, "queued"));
    ASSERT_TRUE(Holds(endpoint, 6));
    endpoint.Reset();
    // On destruction the script gets Close first and Disconnected last, the queued DataAvailable
    // being dropped without reaching it.
    EXPECT_EQ(log->order.back(), "Disconnected");
    EXPECT_EQ(log->order.at(log->order.size() - 2), "Close");
    EXPECT_EQ(QueuedEventCount(), 0);
    bool closed = false;
    ReadUntilClosed(peer, &closed);
    EXPECT_TRUE(closed);
    SettleWorkers();  // the socket's close may be its leaving worker's last task
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
}

TEST_F(EndpointTest, PeerResetInMidTransferGivesDisconnected) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = Connect(log);
    // With bytes still to send and bytes still arriving, the reset strikes both directions at
    // once.
    host->Call(endpoint, "Write", {Pattern(8 << 20, 5)});  // more than the socket takes at once
    ASSERT_TRUE(SendAll(peer, Pattern(100000, 6)));
    ResetAndClose(peer);
    peer = -1;
    ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; }));
    EXPECT_FALSE(host->Get(endpoint, "Connected").AsBoolean());
    Drain();
    // Both directions may fail from the one reset, yet Disconnected must come only once. The Drain
    // before gives a second one the chance to show.
    EXPECT_EQ(log->disconnected, 1);
    endpoint.Reset();
    EXPECT_TRUE(LiveSocketsBecome(0u)) << platform_testing::LiveSockets();
}

// With every event record taken, a post finds none: nothing may stay marked
// as pending, so that DataAvailable comes once records are free again.
// Events whose only effect would be a handler the script does not have take
// no record; what they stand for still happens (bytes sent and received,
// LastErrorCode set). Disconnected is still raised: it also lets go of the
// peer's address.
TEST_F(EndpointTest, EventsWithoutAHandlerTakeNoRecord) {
    // Declared before the endpoint, so it outlives any Disconnected raised when the endpoint is
    // destroyed.
    int disconnected = 0;
    Object endpoint = host->New("TCPEndpoint",
                                Handlers{{"Disconnected", [&](Object, std::vector<Value>) { ++disconnected; }}});
    host->Set(endpoint, "Address", "127.0.0.1");
    host->Set(endpoint, "Port", port);
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    peer = PlainAccept(listening);
    // There is no Connected handler to record the event, so the property has to tell when the
    // connection is up.
    ASSERT_TRUE(WaitWithoutPolling([&] { return host->Get(endpoint, "Connected").AsBoolean(); }));
    host->Call(endpoint, "Write", {"out"});
    EXPECT_EQ(ReadBytes(peer, 3), "out");
    ASSERT_TRUE(SendAll(peer, "in"));
    ASSERT_TRUE(Holds(endpoint, 2));
    Object unaddressed = host->New("TCPEndpoint");
    EXPECT_FALSE(host->Call(unaddressed, "Connect").AsBoolean());
    EXPECT_EQ(host->Get(unaddressed, "LastErrorCode").AsInteger(), -3154);
    EXPECT_EQ(QueuedEventCount(), 0);
    // Stricter than an empty queue: it also rules out a record that was taken and is held without
    // being queued.
    EXPECT_EQ(EventsInUse(), 0);
    EXPECT_EQ(host->Call(endpoint, "ReadAll").AsString(), "in");
    CloseFd(peer);
    peer = -1;
    ASSERT_TRUE(PollUntil([&] { return disconnected == 1; }));
}

TEST_F(EndpointTest, NoEventRecordLeavesNoPendingMarkBehind) {
    auto log = std::make_shared<EndpointLog>();
    log->readOnData = true;
    // Connects before the records are taken, since the log's Connected event needs one itself.
    Object endpoint = Connect(log);
    std::vector<SocketEvent*> taken;
    while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
    ASSERT_TRUE(SendAll(peer, "unseen"));
    // Bytes are received and buffered although no record is left to announce them.
    ASSERT_TRUE(Holds(endpoint, 6));
    host->Call(endpoint, "Write", {"out"});
    EXPECT_EQ(ReadBytes(peer, 3), "out");
    // Records are given back only after bytes have gone both ways without one.
    for (SocketEvent* record : taken) ReleaseEvent(record);
    // Each record let go is free or carries what was owed.
    EXPECT_EQ(OwedEventCount(), 0);
    // Any record in use must be one that is queued, so none was lost along the way.
    EXPECT_EQ(EventsInUse(), QueuedEventCount());
    ASSERT_TRUE(SendAll(peer, " then seen"));
    // \"unseen\" came while no record was free. It must reach the handler along with the later
    // bytes, which fails if DataAvailable was left marked as pending.
    ASSERT_TRUE(PollUntil([&] { return log->received == "unseen then seen"; }));
    host->Call(endpoint, "Write", {"more"});
    EXPECT_EQ(ReadBytes(peer, 4), "more");
    ASSERT_TRUE(PollUntil([&] { return log->sendComplete == 1; }));
}

#ifndef _WIN32
// Out of descriptors, the completion port of the first connection cannot be
// made: reported as memory that ran out, not fatal, and made once
// descriptors are back.
TEST_F(EndpointTest, APortThatCannotBeMadeIsReported) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own for its checks";
#endif
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open gives the lowest free number, so every number below it is taken. If it answers 7, then
    // 0 to 6 are in use, and a limit of 7 leaves no number to hand out.
    int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    auto log = std::make_shared<EndpointLog>();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    Object endpoint = EndpointTo(log, port);
    bool connected = host->Call(endpoint, "Connect").AsBoolean();
    // Put back before anything is checked, so the test's own machinery has descriptors again and
    // the limit does not reach later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(connected);
    Drain();
    EXPECT_EQ(log->errors, (std::vector<int32_t>{-3211}));
    EXPECT_EQ(log->opens, 1);
    // The same endpoint succeeds now, so the earlier failure is not remembered.
    ASSERT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return log->connected == 1; }));
}

// Names are resolved without leaving loopback only inside a network
// namespace of the test's own, where no name server can be reached.
TEST_F(EndpointTest, UnresolvableNameReportsBadAddress) {
    // Making a network namespace needs privileges an ordinary user lacks, so the test is skipped
    // for them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace";
    // This style starts the test program afresh for the child, so the child does not inherit the
    // state of threads that were running when it was forked.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The namespace change is confined to a child process. Its exit code tells what happened: 2 or
    // 3 if the namespace or its loopback could not be set up, 1 for a wrong result, 0 when Connect
    // returned false and -3150 was the one error raised.
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNET) != 0) std::_Exit(2);
            if (std::system("ip link set lo up") != 0) std::_Exit(3);
            auto log = std::make_shared<EndpointLog>();
            Object endpoint = NewEndpoint(log);
            host->Set(endpoint, "Address", "no-such-host.invalid");
            host->Set(endpoint, "Port", 80);
            bool connected = host->Call(endpoint, "Connect").AsBoolean();
            Drain();
            bool ok = !connected && log->errors == std::vector<int32_t>{-3150};
            endpoint.Reset();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tcp_test
