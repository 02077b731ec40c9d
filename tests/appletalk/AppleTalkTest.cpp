// The AppleTalk classes load, take what a script gives them and answer their
// inert defaults; only direct fields keep what was assigned.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "ProcessStats.h"
#include "QueueCheck.h"
#include "appletalk/AppleTalk.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"
#include "platform/PlatformTesting.h"

namespace {

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

using process_stats::ThreadCount;

// Runs the plugin inside a test host and watches that the AppleTalk classes stay inert. SetUp
// loads the plugin and notes the thread, socket and event counts. Tests create objects through
// Make, which subscribes to every event of the class, and finish with ExpectNothingStarted, which
// compares the counts and requires that no handler ran. TearDown then drops the objects and checks
// that the host has nothing left over.
class AppleTalkTest : public ::testing::Test {
public:
    void SetUp() override {
        host.LoadEntry(&REALPluginMain);
        // The counts are taken after LoadEntry, so whatever loading the plugin creates belongs to
        // the baseline and is not blamed on a test.
        threads = ThreadCount();
        sockets = platform_testing::LiveSockets();
        events = platform_testing::LiveEvents();
    }

    void TearDown() override {
        // The fixture's own handles go first, or the objects they hold would still be alive when
        // the live check below runs.
        objects.clear();
        queue_check::ExpectDrained(host);
        EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
    }

    // An instance whose every event handler records that it was raised.
    Object Make(const std::string& className) {
        // The handlers capture the class and event names by value because they outlive this loop;
        // `raised` is reached through `this`, so the fixture must outlive the objects.
        Handlers handlers;
        for (const std::string& event : host.EventNames(className))
            handlers[event] = [this, className, event](Object, std::vector<Value>) {
                raised.push_back(className + "." + event);
            };
        Object made = host.New(className, std::move(handlers));
        // The extra handle keeps the object alive until TearDown, even when the caller passes it
        // only as a temporary argument, so a late event from it would still be recorded.
        objects.push_back(made);
        return made;
    }

    // Nothing of the machinery the other classes use was started.
    void ExpectNothingStarted() {
        // Several polls give events that are already queued a chance to reach their handlers
        // before `raised` is examined.
        for (int i = 0; i < 5; ++i) host.Poll();
        // The message is evaluated only when the expectation fails, so front() is never called on
        // an empty vector.
        EXPECT_TRUE(raised.empty()) << raised.front();
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(platform_testing::LiveSockets(), sockets);
        EXPECT_EQ(platform_testing::LiveEvents(), events);
        // These two are compared with zero rather than with a count from SetUp: no event may be
        // queued or in use at all.
        EXPECT_EQ(QueuedEventCount(), 0);
        EXPECT_EQ(EventsInUse(), 0);
    }

    // Declared first and so destroyed last, after the handles in `objects`.
    Host host;
    std::vector<Object> objects;
    std::vector<std::string> raised;
    int threads = 0;
    size_t sockets = 0, events = 0;
};

// A value to write: none for a read-only property, or one made on demand
// (objects need the host).
using Written = std::function<Value(AppleTalkTest&)>;
// One row of the property table. `read` is what the property must answer at the end; on a
// read-only row it is also the value that the refused write offers.
struct PropertyCase {
    const char* className;
    const char* property;
    Written written;  // empty: read-only
    Value read;
};

// Wraps a constant in the same callable form as an object made on demand, so both fit in one table
// column; the fixture argument is ignored.
Written Plain(Value value) {
    return [value](AppleTalkTest&) { return value; };
}

TEST_F(AppleTalkTest, PropertiesReadTheirDefaultsAndOnlyDirectFieldsKeepWhatWasWritten) {
    // Only the class name is stored while the table is built. Make runs when the row is reached,
    // inside that row's trace.
    auto instanceOf = [](const char* className) {
        return Written([className](AppleTalkTest& t) { return Value(t.Make(className)); });
    };
    // An empty std::function tests as false, which sends the row down the read-only branch of the
    // loop.
    const Written none;
    const Value nil, empty{std::string()}, zero{int32_t{0}}, no{false};
    // The last two columns tell the kinds of property apart: InputBufferCapacity is written as
    // 4096 and must still read 0, while LastErrorCode is written as -7 and must read -7. A
    // property that changes from one kind to the other needs its `read` value changed here.
    const std::vector<PropertyCase> cases = {
        {"ADSPEndpoint", "NBPAddress", instanceOf("NBPAddress"), nil},
        {"ADSPEndpoint", "DDPAddress", instanceOf("DDPAddress"), nil},
        {"ADSPEndpoint", "LocalAddress", none, nil},
        {"ADSPEndpoint", "RemoteAddress", none, nil},
        {"ADSPEndpoint", "Lookahead", none, empty},
        {"ADSPEndpoint", "UseOrderlyRelease", Plain(true), Value(true)},
        {"ADSPEndpoint", "InputBufferCapacity", Plain(int32_t{4096}), zero},
        {"ADSPEndpoint", "InputBufferSize", none, zero},
        {"ADSPEndpoint", "InputBufferAvailable", none, zero},
        {"ADSPEndpoint", "OutputBufferCapacity", Plain(int32_t{4096}), zero},
        {"ADSPEndpoint", "OutputBufferSize", none, zero},
        {"ADSPEndpoint", "OutputBufferAvailable", none, zero},
        {"ADSPEndpoint", "LastErrorCode", Plain(int32_t{-7}), Value(int32_t{-7})},
        {"ADSPListener", "LastErrorCode", Plain(int32_t{42}), Value(int32_t{42})},
        {"ADSPListener", "LocalAddress", none, nil},
        {"DDPEndpoint", "LocalAddress", none, nil},
        {"DDPEndpoint", "LastErrorCode", Plain(int32_t{3}), Value(int32_t{3})},
        {"DDPEndpoint", "Bound", Plain(true), no},
        {"AppleTalkBrowser", "LocalZone", none, empty},
        {"AppleTalkBrowser", "ZoneCount", none, zero},
        {"AppleTalkBrowser", "AddressQuery", Plain("=:Printer@*"), empty},
        {"AppleTalkBrowser", "AddressCount", none, zero},
        {"AppleTalkBrowser", "ResponseCount", Plain(int32_t{9}), Value(int32_t{9})},
        {"AppleTalkBrowser", "Timeout", Plain(int32_t{30}), Value(int32_t{30})},
        {"AppleTalkBrowser", "LastErrorCode", Plain(int32_t{-1}), Value(int32_t{-1})},
        {"AppleTalkInfo", "LocalAddress", none, nil},
        {"AppleTalkInfo", "RouterAddress", none, nil},
        {"AppleTalkInfo", "CableRange", none, zero},
        {"AppleTalkInfo", "IsExtended", none, no},
        {"AppleTalkInfo", "HasRouter", none, no},
        {"AppleTalkInfo", "OneZone", none, no},
        {"DDPAddress", "Network", Plain(int32_t{5}), zero},
        {"DDPAddress", "Node", Plain(int32_t{6}), zero},
        {"DDPAddress", "Socket", Plain(int32_t{7}), zero},
        {"NBPAddress", "Address", Plain("a"), empty},
        {"NBPAddress", "Name", Plain("b"), empty},
        {"NBPAddress", "Type", Plain("c"), empty},
        {"NBPAddress", "Zone", Plain("d"), empty},
        {"DDPNBPAddress", "Address", Plain("a"), empty},
        {"DDPNBPAddress", "Name", Plain("b"), empty},
        {"DDPNBPAddress", "Type", Plain("c"), empty},
        {"DDPNBPAddress", "Zone", Plain("d"), empty},
        {"DDPNBPAddress", "Network", Plain(int32_t{5}), zero},
        {"DDPNBPAddress", "Node", Plain(int32_t{6}), zero},
        {"DDPNBPAddress", "Socket", Plain(int32_t{7}), zero},
    };
    // Each row works on a new object, so no row can see what an earlier one wrote.
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(std::string(c.className) + "." + c.property);
        Object object = Make(c.className);
        if (c.written) {
            // Direct fields start at zero, like everything else.
            const Value before = host.Get(object, c.property);
            // A direct field does not hold the row's final value yet, so zero and false are
            // accepted too: LastErrorCode reads 0 here and -7 after the write.
            EXPECT_TRUE(before == c.read || before == Value(int32_t{0}) || before == Value(false)) << before.ToString();
            host.Set(object, c.property, c.written(*this));
        } else {
            // The value offered is the property's own default, so a mismatched type is not what
            // makes the host refuse it.
            EXPECT_THROW(host.Set(object, c.property, c.read), tavrel::host::HostError) << "read-only";
        }
        // Runs for both branches, and so also shows that a refused write left the default in
        // place.
        EXPECT_EQ(host.Get(object, c.property), c.read) << host.Get(object, c.property).ToString();
    }
    ExpectNothingStarted();
}

// One row of the method table. The arguments are callables run just before the call, and a default
// `result` stands both for nil and for a method without a result.
struct MethodCase {
    const char* className;
    const char* method;
    std::vector<Written> arguments;
    Value result;
};

TEST_F(AppleTalkTest, MethodsDoNothingAndAnswerTheirDefaults) {
    auto instanceOf = [](const char* className) {
        return Written([className](AppleTalkTest& t) { return Value(t.Make(className)); });
    };
    const Written nilArgument = Plain(Value());
    const Value nothing, empty{std::string()}, no{false};
    // Listen and Open appear once for each address class they must accept. The indexes 0, -3 and
    // 99 must give the plain default; an exception from any of them would fail the test.
    const std::vector<MethodCase> cases = {
        {"ADSPEndpoint", "Connect", {}, no},
        {"ADSPEndpoint", "Accept", {nilArgument}, no},
        {"ADSPEndpoint", "Disconnect", {}, nothing},
        {"ADSPEndpoint", "Close", {}, nothing},
        {"ADSPEndpoint", "Write", {Plain("hello")}, nothing},
        {"ADSPEndpoint", "WriteStream", {instanceOf("TavrelStream")}, nothing},
        {"ADSPListener", "Listen", {instanceOf("DDPAddress")}, no},
        {"ADSPListener", "Listen", {instanceOf("NBPAddress")}, no},
        {"ADSPListener", "Listen", {instanceOf("DDPNBPAddress")}, no},
        {"ADSPListener", "Stop", {}, nothing},
        {"DDPEndpoint", "Open", {instanceOf("DDPAddress")}, no},
        {"DDPEndpoint", "Open", {instanceOf("NBPAddress")}, no},
        {"DDPEndpoint", "Open", {instanceOf("DDPNBPAddress")}, no},
        {"DDPEndpoint", "Close", {}, nothing},
        {"DDPEndpoint", "Send", {nilArgument}, nothing},
        {"AppleTalkBrowser", "StartSearch", {}, nothing},
        {"AppleTalkBrowser", "Address", {Plain(int32_t{0})}, nothing},
        {"AppleTalkBrowser", "Address", {Plain(int32_t{-3})}, nothing},
        {"AppleTalkBrowser", "Zone", {Plain(int32_t{0})}, empty},
        {"AppleTalkBrowser", "Zone", {Plain(int32_t{99})}, empty},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(std::string(c.className) + "." + c.method);
        Object object = Make(c.className);
        std::vector<Value> arguments;
        for (const Written& argument : c.arguments) arguments.push_back(argument(*this));
        EXPECT_EQ(host.Call(object, c.method, arguments), c.result);
    }
    ExpectNothingStarted();
}

// Read and ReadAll come twice, told apart only by their result, so each is
// called straight through its registered entry.
TEST_F(AppleTalkTest, ReadOverloadsAnswerEmptyOrNil) {
    Object endpoint = Make("ADSPEndpoint");
    // A bare pointer for the direct calls below; `endpoint` stays in scope to keep the object
    // alive.
    REALobject self = endpoint.Raw();
    // Keyed by the whole declaration, result type included, since the name alone would make the
    // overloads overwrite each other. A declaration that is changed in the class makes at() throw,
    // which fails the test instead of calling a null pointer.
    std::map<std::string, REALproc> entries;
    for (uint32_t i = 0; i < gADSPEndpointClass.methodCount; ++i)
        entries[gADSPEndpointClass.methods[i].declaration] = gADSPEndpointClass.methods[i].function;
    using ReadCount = REALstring (*)(REALobject, int32_t);
    using ReadAll = REALstring (*)(REALobject);
    using ReadStream = REALobject (*)(REALobject, int32_t);
    using ReadAllStream = REALobject (*)(REALobject);
    // The table stores the functions under one generic type, so each must be cast back to its
    // exact signature before the call; a wrong cast would be undefined behaviour.
    const REALstring texts[] = {
        reinterpret_cast<ReadCount>(entries.at("Read(count as Integer) as String"))(self, 5),
        reinterpret_cast<ReadAll>(entries.at("ReadAll() as String"))(self),
    };
    for (REALstring text : texts) {
        // An empty result must still be a real string. ASSERT stops the test here, before a null
        // pointer reaches the calls below.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(HostStringLength(text), 0u);
        // The caller owns the returned string and gives it back once.
        HostUnlockString(text);
    }
    // The stream overloads answer nil where the string ones answer an empty string, so there is
    // nothing to release.
    EXPECT_EQ(reinterpret_cast<ReadStream>(entries.at("Read(count as Integer) as TavrelStream"))(self, 5), nullptr);
    EXPECT_EQ(reinterpret_cast<ReadAllStream>(entries.at("ReadAll() as TavrelStream"))(self), nullptr);
    ExpectNothingStarted();
}

}  // namespace
