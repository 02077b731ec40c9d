// A userdata holds one reference: host.release and <close> drop it at once,
// the collector otherwise; handlers last as long as their object.
#include "ScriptFixture.h"

namespace scripting_test {
namespace {

// g is a global, so it survives from one Run to the next and the host's count can be read in
// between.
TEST_F(ScriptFixture, ReleaseDropsTheReferenceAtOnce) {
    ASSERT_EQ(Run("g = Gadget()"), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 1);
    ASSERT_EQ(Run("host.release(g)"), 0) << Error();  // g still refers to the userdata
    EXPECT_EQ(Live("Gadget"), 0);
    EXPECT_EQ(Run("host.release(g) host.release(nil)"), 0) << Error();  // again: nothing to do
}

// kept still refers to the userdata after its object has gone. The second script releases before
// the scope ends, so closing finds nothing left to drop.
TEST_F(ScriptFixture, CloseVariableReleasesAtTheEndOfItsScope) {
    ASSERT_EQ(Run("do local g <close> = Gadget() kept = g assert(g.Serial > 0) end"), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 0);
    EXPECT_EQ(Run("do local g <close> = Gadget() host.release(g) end"), 0) << Error();
    // The status 1 stands for an error, not for the serial: reading a property of a released
    // object fails, while a chunk that merely returns a value ends with 0.
    EXPECT_EQ(Run("return kept.Serial"), 1);
}

// The second Gadget is also held by the plugin as Buddy; that reference goes when GadgetDestructor
// runs for the first.
TEST_F(ScriptFixture, CollectorReleasesWhatNoVariableHolds) {
    ASSERT_EQ(Run("g = Gadget() g.Buddy = Gadget()"), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 2);
    ASSERT_EQ(Run("g = nil collectgarbage() collectgarbage()"), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 0);
}

TEST_F(ScriptFixture, ClosingTheStateReleasesEverything) {
    ASSERT_EQ(Run("a, b = Gadget(), Widget{ Spun = function() end } a.Buddy = b a:Later(1)"), 0) << Error();
    // Empties the plugin's queue, whose entry would otherwise hold a, and through Buddy also b,
    // past the closing of the state.
    ASSERT_EQ(Run("TSPoll()"), 0) << Error();
    script_->Close();
    auto live = host_.LiveSinceBaseline();
    live.objects.erase("SystemClass");  // the host's own, for its life
    EXPECT_TRUE(live.Empty()) << live.ToString();
}

// Closed runs during Close, stores its dying object and creates another Gadget; neither may be
// left over.
TEST_F(ScriptFixture, ClosingReleasesWhatHandlersMakeWhileClosing) {
    ASSERT_EQ(Run("g = Gadget{ Closed = function(self) seen = self; made = Gadget() end }"), 0) << Error();
    script_->Close();
    EXPECT_EQ(Live("Gadget"), 0);
}

// After g = nil only the queue's reference keeps the object. The handler must still run with a
// working self, and the last collection drops whatever userdata that call needed.
TEST_F(ScriptFixture, HandlersOutliveTheUserdataWhileThePluginHoldsTheObject) {
    const char* code = R"lua(
        local g = Gadget{ Ping = function(self, n) got = n; self.Count = n end }
        g:Later(5)
        g = nil
        collectgarbage() collectgarbage()
        assert(host.poll_until(function() return got ~= nil end, 10000))
        assert(got == 5)
        collectgarbage() collectgarbage()
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 0);
}

// The handler captures g and g's object has the handler, which is a cycle; it must be collected
// like any other garbage.
TEST_F(ScriptFixture, HandlerThatRefersToItsObjectDoesNotKeepIt) {
    const char* code = R"lua(
        do
            local g
            g = Gadget{ Ping = function() return g end }
        end
        collectgarbage() collectgarbage()
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 0);
}

// Weak tables drop what only a finalized userdata reaches, so the handler is
// held by another variable until its userdata has gone.
TEST_F(ScriptFixture, WaitingHandlersGoWithTheirObject) {
    // gKept holds the object while its userdata is collected, so the first assert tests the
    // handler without any userdata. DropKept then destroys the object, and the handler must become
    // collectable.
    const char* code = R"lua(
        local weak = setmetatable({}, { __mode = "v" })
        local handler = function() end
        local strong = handler
        local g = Gadget{ Ping = handler }
        g:Keep()
        handler, g = nil, nil
        collectgarbage() collectgarbage()
        weak[1], strong = strong, nil
        collectgarbage() collectgarbage()
        assert(weak[1], "the handler went while its object lives")
        DropKept()
        collectgarbage() collectgarbage()
        assert(weak[1] == nil, "the handler outlived its object")
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
    EXPECT_EQ(Live("Gadget"), 0);
}

// Reading maker.Buddy after the first userdata has been collected needs a new one, and Fire
// through it must still find the old handler. DropKept is needed at the end because gKept is a
// plugin global that outlives the script.
TEST_F(ScriptFixture, ANewUserdataOfAKeptObjectTakesItsHandlers) {
    const char* code = R"lua(
        local g = Gadget{ Ping = function(self, n) got = n end }
        g:Keep()
        local maker = Gadget()
        maker.Buddy = g
        g = nil
        collectgarbage() collectgarbage()
        maker.Buddy:Fire(3)   -- a fresh userdata for the kept object
        assert(got == 3)
        DropKept()
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

}  // namespace
}  // namespace scripting_test
