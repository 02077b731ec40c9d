// Handlers: called with the object first and the event's arguments; errors
// inside them reach the script's call that made the plugin raise the event.
#include "ScriptFixture.h"

namespace scripting_test {
namespace {

// Fire(3) goes through RaisePing, which derives the last arguments from n: 3 / 2.0 gives 1.5, and
// 3 is odd, so false; Fire(4) gives true. table.pack counts the object and five arguments, so
// got.n is 6 even where one of them is nil. rawequal demands the very same userdata, not merely
// one for the same object.
TEST_F(ScriptFixture, HandlerGetsTheObjectAndTheArguments) {
    const char* code = R"lua(
        local b = Gadget()
        local g = Gadget{ Ping = function(...) got = table.pack(...) end }
        g.Label = "a\0b"
        g.Buddy = b
        g:Fire(3)
        assert(got.n == 6)
        assert(rawequal(got[1], g) and got[2] == 3 and got[3] == "a\0b")
        assert(got[4] == 1.5 and got[5] == false and rawequal(got[6], b))
        g.Buddy = nil
        g:Fire(4)
        assert(got[5] == true and got[6] == nil)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// One TSPoll takes one entry off the plugin's queue, so exactly one number is seen after it; the
// second needs the further polling that host.poll_until does.
TEST_F(ScriptFixture, QueuedEventsArriveThroughPolling) {
    const char* code = R"lua(
        local seen = {}
        local g = Gadget{ Ping = function(self, n) seen[#seen + 1] = n end }
        g:Later(1) g:Later(2)
        TSPoll()
        assert(#seen == 1 and seen[1] == 1)
        assert(host.poll_until(function() return #seen == 2 end, 10000))
        assert(seen[2] == 2)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// GadgetConstructor raises Opened before Gadget{...} returns, so the handler must be attached, and
// the userdata must exist, before the constructor runs.
TEST_F(ScriptFixture, EventRaisedByTheConstructorSeesTheReturnedUserdata) {
    EXPECT_EQ(Run("local g = Gadget{ Opened = function(self) opened = self end } assert(rawequal(opened, g))"), 0)
        << Error();
}

// Dropping the last reference runs GadgetDestructor inside host.release, so closed is already set
// at the assert.
TEST_F(ScriptFixture, EventRaisedByTheDestructorOnRelease) {
    EXPECT_EQ(Run("local g = Gadget{ Closed = function(self) closed = true end } host.release(g) assert(closed)"), 0)
        << Error();
}

// The handler stores self, so the assert also shows that a usable object argument is passed while
// the collector is finalizing the userdata.
TEST_F(ScriptFixture, EventRaisedByTheDestructorOnCollection) {
    const char* code = R"lua(
        do local g = Gadget{ Closed = function(self) closed = self end } end
        collectgarbage() collectgarbage()
        assert(closed)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// Spun belongs to Widget, Ping to its superclass Gadget, yet one table takes both. Spin raises the
// count from 0 to 1 before the event, hence spun == 1.
TEST_F(ScriptFixture, SubclassEventsAndInheritedEvents) {
    const char* code = R"lua(
        local w = Widget{ Spun = function(self, t) spun = t end, Ping = function(self, n) pinged = n end }
        w:Spin() w:Fire(8)
        assert(spun == 1 and pinged == 8)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// The error value is a table, so rawequal proves it crosses the plugin's frames by identity and is
// not turned into a message, both from a method call and from host.poll.
TEST_F(ScriptFixture, HandlerErrorValueReachesTheCaller) {
    const char* code = R"lua(
        local problem = { code = 7 }
        local g = Gadget{ Ping = function() error(problem) end }
        local ok, e = pcall(g.Fire, g, 1)
        assert(not ok and rawequal(e, problem))
        g:Later(2)
        ok, e = pcall(host.poll, 0)
        assert(not ok and rawequal(e, problem))
        g.Count = 5   -- the object is fine afterwards
        assert(g.Count == 5)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

TEST_F(ScriptFixture, UncaughtHandlerErrorEndsTheScript) {
    EXPECT_EQ(Run("local g = Gadget{ Ping = function() error('inside the handler') end }\ng:Later(1)\nTSPoll()"), 1);
    EXPECT_NE(Error().find("test:1: inside the handler"), std::string::npos) << Error();
}

TEST_F(ScriptFixture, HandlersRunInsideCoroutines) {
    const char* code = R"lua(
        local g = Gadget{ Ping = function(self, n) got = n end }
        local co = coroutine.wrap(function() g:Fire(6) coroutine.yield() g:Later(9) TSPoll() end)
        co() assert(got == 6)
        co() assert(got == 9)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// Three traces are expected from Fire, TSPoll and release. The constructor's Opened adds none,
// since it has no handler here. For n = 4 the halved value 2.0 is printed as 2.
TEST_F(ScriptFixture, TraceShowsEveryEventRaisedToAHandler) {
    tavrel::host::lua::ScriptOptions options;
    options.trace = true;
    Lua(options);
    ASSERT_EQ(Run("local g = Gadget{ Ping = function() end, Closed = function() end }\n"
                  "g.Label = 'hi' g:Fire(3) g:Later(4) TSPoll() host.release(g)"),
              0)
        << Error();
    // Fatal on a mismatch, because the lines below index traces_.
    ASSERT_EQ(traces_.size(), 3u);
    EXPECT_NE(traces_[0].find("trace: <Gadget 0x"), std::string::npos) << traces_[0];
    EXPECT_NE(traces_[0].find("> Ping(3, \"hi\", 1.5, false, nil)"), std::string::npos) << traces_[0];
    EXPECT_NE(traces_[1].find("> Ping(4, \"hi\", 2, true, nil)"), std::string::npos) << traces_[1];
    EXPECT_NE(traces_[2].find("> Closed()"), std::string::npos) << traces_[2];
}

TEST_F(ScriptFixture, NoTraceUnlessAsked) {
    ASSERT_EQ(Run("local g = Gadget{ Ping = function() end } g:Fire(3)"), 0) << Error();
    EXPECT_TRUE(traces_.empty());
}

}  // namespace
}  // namespace scripting_test
