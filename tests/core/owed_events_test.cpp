// Every class's events, each posted while every event record is taken, and
// checked once records are free again: raised once each, in the order they
// happened, with their values. All of it runs in a network of its own, so
// the pings and the unroutable destinations reach nothing outside.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "PosixPeer.h"
#include "QueueCheck.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/ICMPPing.h"
#include "datagram/UDPEndpoint.h"
#include "platform/PlatformTesting.h"
#include "tcp/TCPEndpoint.h"
#include "tcp/TCPListener.h"

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

namespace {

// An upper bound, not a pause: the waits below return as soon as their condition holds, so a
// passing row does not spend these twenty seconds.
constexpr int kDeadlineMs = 20000;
// Ports of the test's own network, where nothing else listens.
constexpr int kUDPPort = 41002;
constexpr int kPlainUDPPort = 41003;

// What one row's objects raised, as "Connected", "Error(-3260)", ...
using Log = std::vector<std::string>;

// Blocks without polling the host, so it suits events that become owed without a poll;
// PollUntilPending is for the others. The condition is tested before the clock, so one that
// already holds returns true without sleeping.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SetEchoesIgnored(bool ignored) {
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << (ignored ? "1" : "0");
}

// What one row's three steps share. Some handlers capture the World itself by pointer or
// reference, so it must stay where it is, and alive, for as long as its objects can raise events.
struct World {
    // Declared first and so destroyed last, after the object handles below that came from it.
    Host host;
    // Shared because each recording handler keeps its own copy of the pointer; the log then lives
    // as long as the last handler that may write to it.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    Object object;  // the row's object under test
    Object other;   // and one it needs beside it
    // Plain sockets of the test's side: the listening one, and the one accepted from it or
    // connected to a listener. Below zero means none, and the test closes just those that were
    // set.
    int plain = -1;
    int plainPeer = -1;
    int32_t code = 0;           // an error code the row learned while provoking
    std::uint16_t tcpPort = 0;  // where an endpoint connects

    void Note(const std::string& event) { log->push_back(event); }

    // Builds handlers that log the bare event name, and adds an Error handler in each case, so an
    // error no row expects shows up in the comparison. Callers add handlers with arguments to the
    // result.
    Handlers Recorded(std::initializer_list<const char*> plainEvents) {
        Handlers handlers;
        for (const char* event : plainEvents) {
            // The name is captured as a pointer, not copied, so callers must pass string literals
            // or something else that outlives the handlers.
            handlers[event] = [log = log, event](Object, std::vector<Value>) { log->push_back(event); };
        }
        handlers["Error"] = [log = log](Object, std::vector<Value> args) {
            log->push_back("Error(" + std::to_string(args.at(0).AsInteger()) + ")");
        };
        return handlers;
    }

    // Makes an endpoint but does not connect it. The port is copied into it here, so tcpPort must
    // be set before the call.
    Object Endpoint() {
        Handlers handlers = Recorded({"Connected", "SendComplete", "Disconnected"});
        // Reads when the event is raised, not when data arrives, so the entry shows what the
        // endpoint still held by then: "DataAvailable(hello)".
        handlers["DataAvailable"] = [log = log, this](Object self, std::vector<Value>) {
            log->push_back("DataAvailable(" + host.Call(self, "ReadAll").AsString() + ")");
        };
        Object endpoint = host.New("TCPEndpoint", handlers);
        host.Set(endpoint, "Address", "127.0.0.1");
        host.Set(endpoint, "Port", tcpPort);
        return endpoint;
    }

    // A single ping, so a row can name its full sequence: Sent(1), then Successful(1) or
    // Failed(1), then Complete. The timeout decides which: long where a reply is expected, short
    // where none will come.
    Object Pinger(const char* target, int timeout) {
        Handlers handlers = Recorded({"Complete"});
        for (const char* event : {"Sent", "Failed"}) {
            handlers[event] = [log = log, event](Object, std::vector<Value> args) {
                log->push_back(std::string(event) + "(" + std::to_string(args.at(0).AsInteger()) + ")");
            };
        }
        // Logs the first argument alone; any further one would not be compared.
        handlers["Successful"] = [log = log](Object, std::vector<Value> args) {
            log->push_back("Successful(" + std::to_string(args.at(0).AsInteger()) + ")");
        };
        Object pinger = host.New("ICMPPing", handlers);
        host.Set(pinger, "Target", target);
        host.Set(pinger, "Count", 1);
        host.Set(pinger, "Interval", 0);
        host.Set(pinger, "Timeout", timeout);
        return pinger;
    }

    // Finds the class by asking for each one's instance data; the first that is there decides the
    // cast, which must match the name. The last return serves ICMPPing, the one name left, so a
    // class added to the list needs its own branch before it. The pointer leads into the object's
    // data and is good only while the object lives.
    EventOwner* Owner() {
        for (const char* name : {"TCPEndpoint", "TCPListener", "UDPEndpoint", "ICMPPing"}) {
            if (!object.InstanceData(name)) continue;
            std::string cls = name;
            if (cls == "TCPEndpoint") return &static_cast<TCPEndpointData*>(object.InstanceData(name))->events;
            if (cls == "TCPListener") return &static_cast<TCPListenerData*>(object.InstanceData(name))->events;
            if (cls == "UDPEndpoint") return &static_cast<UDPEndpointData*>(object.InstanceData(name))->events;
            return &static_cast<ICMPPingData*>(object.InstanceData(name))->events;
        }
        return nullptr;
    }

    // Counts what is owed to the object under test, not to the one beside it, so object must be
    // set first.
    int Pending() { return PendingEventCount(Owner()); }

    // Polls, as a script would, without giving any record back.
    bool PollUntilPending(int events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (Pending() < events) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // This is the difference from WaitFor: the ping rows need the host polled for their
            // events to come about, while the taken records keep those events from being raised.
            host.Poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Runs while records are still free, since it waits for a real Connected event. It leaves a
    // live connection with its far end in plainPeer, and plain still listening so that a row can
    // connect again.
    void ConnectEndpoint() {
        if (plain < 0) plain = peer::Listen(tcpPort);
        object = Endpoint();
        ASSERT_TRUE(host.Call(object, "Connect").AsBoolean());
        ASSERT_TRUE(host.PollUntil([&] { return log->size() == 1; }));
        plainPeer = peer::Accept(plain);
        // Drops the Connected of this preparation, so the row compares just what it provokes.
        log->clear();
    }
};

// The steps run in the order of the fields. An ASSERT in a step leaves that step alone, so the
// test looks for a fatal failure after setUp and provoke.
struct Row {
    const char* name;
    // May be null when nothing has to be prepared; the other two steps are called without a check.
    std::function<void(World&)> setUp;  // before the records are taken
    // While every record is taken: brings the events about, and answers once
    // they are owed (or, for received data, waiting to be read).
    std::function<void(World&)> provoke;
    // Called after provoke, because some rows learn their error code there.
    std::function<Log(World&)> expected;
};

const Row kRows[] = {
    {"TCPEndpoint Connected", [](World& w) { w.plain = peer::Listen(w.tcpPort); },
     [](World& w) {
         // Created after the records are taken, so the endpoint has none from its first moment.
         // Nothing accepts the connection: the kernel completes it for a listening socket.
         w.object = w.Endpoint();
         ASSERT_TRUE(w.host.Call(w.object, "Connect").AsBoolean());
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1; }));
     },
     [](World&) { return Log{"Connected"}; }},
    {"TCPEndpoint Error", [](World& w) { w.tcpPort = peer::ClosedPort(); },
     [](World& w) {
         w.object = w.Endpoint();
         // Connect still answers true for a closed port; the refusal comes later, as the Error
         // event waited for below.
         ASSERT_TRUE(w.host.Call(w.object, "Connect").AsBoolean());
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1; }));
     },
     [](World&) { return Log{"Error(-3260)"}; }},
    // (A remote close purges what is queued, as it always did: the next row.)
    {"TCPEndpoint SendComplete and DataAvailable", [](World& w) { w.ConnectEndpoint(); },
     [](World& w) {
         w.host.Call(w.object, "Write", {"out"});
         // SendComplete must be owed before the peer sends, or the two events could be queued in
         // either order and the expected log would not be fixed.
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1; }));
         peer::Send(w.plainPeer, "hello");
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 2; }));
     },
     [](World&) {
         return Log{"SendComplete", "DataAvailable(hello)"};
     }},
    // The earlier connection's end comes before the next connection.
    {"TCPEndpoint Disconnected, then Connected again", [](World& w) { w.ConnectEndpoint(); },
     [](World& w) {
         peer::Close(w.plainPeer);
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1; }));
         // The count alone does not show that the endpoint has left its connected state, so that
         // is awaited as well before connecting again.
         ASSERT_TRUE(WaitFor([&] { return !w.host.Get(w.object, "Connected").AsBoolean(); }));
         ASSERT_TRUE(w.host.Call(w.object, "Connect").AsBoolean());
         w.plainPeer = peer::Accept(w.plain);
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 2; }));
     },
     [](World&) {
         return Log{"Disconnected", "Connected"};
     }},
    // The connection is accepted only in the listener's turn for a record.
    {"TCPListener NewConnection",
     [](World& w) {
         // Just the Error handler, so a failure while accepting would appear in the log beside
         // NewConnection.
         Handlers handlers = w.Recorded({});
         handlers["NewConnection"] = [log = w.log](Object, std::vector<Value>) { log->push_back("NewConnection"); };
         w.object = w.host.New("TCPListener", handlers);
         // Port 0 lets the system choose a free port; the next line reads the chosen one back for
         // the client.
         ASSERT_TRUE(w.host.Call(w.object, "Listen", {0}).AsBoolean());
         w.tcpPort = static_cast<std::uint16_t>(w.host.Get(w.object, "Port").AsInteger());
     },
     [](World& w) {
         w.plainPeer = peer::Connect(w.tcpPort);
         ASSERT_TRUE(WaitFor([&] { return w.Pending() == 1; }));  // its turn, asked for
     },
     [](World&) { return Log{"NewConnection"}; }},
    {"TCPListener Error", [](World& w) { w.object = w.host.New("TCPListener", w.Recorded({})); },
     [](World& w) {
         // The plain socket holds the port first, which makes the listener's own attempt fail.
         w.plain = peer::Listen(w.tcpPort);
         EXPECT_FALSE(w.host.Call(w.object, "Listen", {w.tcpPort}).AsBoolean());  // a port in use
         w.code = w.host.Get(w.object, "LastErrorCode").AsInteger();
         // The failure is known when Listen returns, so the count is checked at once instead of
         // awaited.
         ASSERT_EQ(w.Pending(), 1);
     },
     [](World& w) { return Log{"Error(" + std::to_string(w.code) + ")"}; }},
    {"UDPEndpoint Error and DatagramReceived",
     [](World& w) {
         Handlers handlers = w.Recorded({});
         handlers["DatagramReceived"] = [log = w.log, &w](Object, std::vector<Value> args) {
             log->push_back("DatagramReceived(" + w.host.Get(args.at(0).AsObject(), "Data").AsString() + ")");
         };
         w.object = w.host.New("UDPEndpoint", handlers);
         ASSERT_TRUE(w.host.Call(w.object, "Open", {kUDPPort}).AsBoolean());
     },
     [](World& w) {
         Object datagram = w.host.New("UDPDatagram");
         w.host.Set(datagram, "Data", "lost");
         w.host.Set(datagram, "Address", "10.200.0.1");  // no route in this network
         w.host.Set(datagram, "Port", 9);
         w.host.Call(w.object, "Write", {datagram});
         w.code = w.host.Get(w.object, "LastErrorCode").AsInteger();
         // Makes sure a real code was recorded; with zero the row would go on to expect
         // "Error(0)".
         ASSERT_NE(w.code, 0);
         ASSERT_EQ(w.Pending(), 1);
         // The second half of the row comes from a separate endpoint, after the Error is already
         // owed, which fixes the order. No count is asserted after its write, because the datagram
         // is left waiting to be read.
         Object sent = w.host.New("UDPEndpoint");
         ASSERT_TRUE(w.host.Call(sent, "Open", {0}).AsBoolean());
         Object hello = w.host.New("UDPDatagram");
         w.host.Set(hello, "Data", "hello");
         w.host.Set(hello, "Address", "127.0.0.1");
         w.host.Set(hello, "Port", kUDPPort);
         w.host.Call(sent, "Write", {hello});
     },
     [](World& w) {
         return Log{"Error(" + std::to_string(w.code) + ")", "DatagramReceived(hello)"};
     }},
    // A write that would block waits as an event of its own, and is sent.
    {"UDPEndpoint deferred write",
     [](World& w) {
         w.object = w.host.New("UDPEndpoint", w.Recorded({}));
         ASSERT_TRUE(w.host.Call(w.object, "Open", {0}).AsBoolean());
         w.other = w.host.New("UDPEndpoint",
                              Handlers{{"DatagramReceived", [log = w.log, &w](Object, auto args) {
                                            log->push_back("peer got " +
                                                           w.host.Get(args.at(0).AsObject(), "Data").AsString());
                                        }}});
         ASSERT_TRUE(w.host.Call(w.other, "Open", {kPlainUDPPort}).AsBoolean());
     },
     [](World& w) {
         // Sending is blocked just around the Write, so the write has to be put off, and is
         // possible again by the time a record comes free. The count of one below is the waiting
         // write itself.
         platform_testing::BlockDatagramSends(true);
         Object datagram = w.host.New("UDPDatagram");
         w.host.Set(datagram, "Data", "later");
         w.host.Set(datagram, "Address", "127.0.0.1");
         w.host.Set(datagram, "Port", kPlainUDPPort);
         w.host.Call(w.object, "Write", {datagram});
         platform_testing::BlockDatagramSends(false);
         ASSERT_EQ(w.Pending(), 1);
     },
     [](World&) { return Log{"peer got later"}; }},
    {"ICMPPing Sent, Successful and Complete", nullptr,
     [](World& w) {
         w.object = w.Pinger("127.0.0.1", 5000);
         w.host.Call(w.object, "Start");
         // All three events must be owed together, although the first is owed well before the ping
         // has ended.
         ASSERT_TRUE(w.PollUntilPending(3));
     },
     [](World&) {
         return Log{"Sent(1)", "Successful(1)", "Complete"};
     }},
    {"ICMPPing Failed", [](World&) { SetEchoesIgnored(true); },
     [](World& w) {
         w.object = w.Pinger("127.0.0.1", 100);
         w.host.Call(w.object, "Start");
         ASSERT_TRUE(w.PollUntilPending(3));
         // Replies are allowed again only after Failed and Complete are owed, so none can come in
         // time to turn the failure into a success.
         SetEchoesIgnored(false);
     },
     [](World&) {
         return Log{"Sent(1)", "Failed(1)", "Complete"};
     }},
    {"ICMPPing Error", nullptr,
     [](World& w) {
         w.object = w.Pinger("10.200.0.1", 100);  // no route in this network
         w.host.Call(w.object, "Start");
         // Two events, not three: a ping that cannot be sent gives Error in place of Sent and a
         // result.
         ASSERT_TRUE(w.PollUntilPending(2));
         w.code = w.host.Get(w.object, "LastErrorCode").AsInteger();
     },
     [](World& w) {
         return Log{"Error(" + std::to_string(w.code) + ")", "Complete"};
     }},
};

class OwedEvents : public ::testing::TestWithParam<Row> {};

// Prepares with records free, takes them all, provokes, gives them back and compares the log.
// Taking them after setUp matters, because ConnectEndpoint needs a record to see its own event.
TEST_P(OwedEvents, AreRaisedOnceInOrderWhenRecordsComeFree) {
    const Row& row = GetParam();
    peer::ExpectIsolated({}, [&] {
        World w;
        w.host.LoadEntry(&REALPluginMain);
        // Taken after loading, so what registration created does not count as left over, and
        // before the row makes its first object.
        w.host.MarkBaseline();
        if (row.setUp) row.setUp(w);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        // AcquireEvent answers null once the pool is empty, which ends the loop below; from then
        // on no event can get a record until these are released.
        std::vector<SocketEvent*> held;
        while (SocketEvent* record = AcquireEvent()) held.push_back(record);
        row.provoke(w);
        // Remembered instead of returning, so that the records are given back and the sockets
        // closed even when the row failed halfway.
        const bool provoked = !::testing::Test::HasFatalFailure();
        EXPECT_TRUE(w.log->empty()) << "raised while no record was free";
        for (SocketEvent* record : held) ReleaseEvent(record);
        if (provoked) {
            const Log expected = row.expected(w);
            // Waits for at least the expected number. An event raised twice makes the log longer,
            // and the exact comparison below then fails, as it does for a wrong order.
            EXPECT_TRUE(w.host.PollUntil([&] { return w.log->size() >= expected.size(); }, kDeadlineMs));
            queue_check::ExpectDrained(w.host);
            EXPECT_EQ(*w.log, expected);
        }
        if (w.plainPeer >= 0) peer::Close(w.plainPeer);
        if (w.plain >= 0) peer::Close(w.plain);
        // The handles in the World keep their objects alive, so both are let go before the check
        // for anything left since the baseline.
        w.object.Reset();
        w.other.Reset();
        queue_check::ExpectDrained(w.host);
        EXPECT_TRUE(w.host.LiveSinceBaseline().Empty()) << w.host.LiveSinceBaseline().ToString();
    });
}

INSTANTIATE_TEST_SUITE_P(EveryClass, OwedEvents, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& testInfo) {
                             // GoogleTest does not accept spaces or punctuation in these names, so
                             // "ICMPPing Failed" becomes "ICMPPingFailed". Row names must still
                             // differ after that.
                             std::string name;
                             for (const char* c = testInfo.param.name; *c; ++c) {
                                 // The cast keeps a negative char out of isalnum, for which that
                                 // would be undefined.
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
