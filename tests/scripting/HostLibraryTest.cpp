// The helper table `host`, the exit status, and the agreement of the
// binding's member tables with the host's own lookups.
#include "ScriptFixture.h"
#include "lua/Catalog.h"

namespace scripting_test {
namespace {

using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::lua::Script;
using tavrel::host::lua::ScriptOptions;

// Both functions count in milliseconds, so a sleep of 20 must move host.now by at least 20.
TEST_F(ScriptFixture, ClockAndSleep) {
    const char* code = R"lua(
        local t0 = host.now()
        assert(math.type(t0) == "integer")
        host.sleep(20)
        assert(host.now() >= t0 + 20)
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// host.clock: seconds as a float that never goes back and resolves less than
// a millisecond (some reading within the deadline is no whole millisecond),
// on the same origin as host.now.
TEST_F(ScriptFixture, FineClockIsMonotonicSecondsFinerThanAMillisecond) {
    // A reading counts as finer when it lies at least one microsecond from the nearest whole
    // millisecond. For 1.2345 s, micros is 1234500, the nearest millisecond is 1235000, and the
    // distance of 500 passes. The margin of 1 absorbs rounding in the float product, which could
    // make a whole millisecond look finer. The loop gives up after ten seconds.
    const char* code = R"lua(
        local first = host.clock()
        assert(math.type(first) == "float", math.type(first))
        local ms = host.now()
        local last, finer = first, false
        local deadline = first + 10
        repeat
            local t = host.clock()
            assert(t >= last, "the clock went back")
            last = t
            local micros = t * 1e6
            if math.abs(micros - math.floor(micros / 1000 + 0.5) * 1000) >= 1 then finer = true end
        until finer or t > deadline
        assert(finer, "every reading was a whole millisecond")
        host.sleep(20)
        assert(host.clock() >= first + 0.02)
        assert(math.abs(host.clock() * 1000 - host.now()) < 1000, "host.clock and host.now have different origins")
        assert(ms <= host.now())
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// A timeout of 0 leaves no time to wait, yet the event queued by Later must still arrive.
TEST_F(ScriptFixture, PollCallsTSPollAtLeastOnce) {
    EXPECT_EQ(Run("local g = Gadget{ Ping = function(_, n) got = n end } g:Later(1) host.poll(0) assert(got == 1)"), 0)
        << Error();
}

// A condition that holds at once is called exactly once. One that never holds gives false after 30
// ms, not an error. An error inside the condition reaches the caller, and an argument that is not
// a function is refused with an error.
TEST_F(ScriptFixture, PollUntilAnswersWhetherTheConditionHeld) {
    const char* code = R"lua(
        local calls = 0
        assert(host.poll_until(function() calls = calls + 1 return true end) == true and calls == 1)
        assert(host.poll_until(function() return false end, 30) == false)
        local ok, e = pcall(host.poll_until, function() error("in the condition") end)
        assert(not ok and e:find("in the condition"))
        assert(not pcall(host.poll_until, 5))
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// A class without live objects is absent from the table, so its count reads nil rather than 0. The
// label adds exactly one string, the one the Gadget holds.
TEST_F(ScriptFixture, LiveCountsStringsAndObjectsByClass) {
    const char* code = R"lua(
        local before = host.live()
        assert(math.type(before.strings) == "integer" and before.objects.Gadget == nil)
        local g = Gadget() g.Label = "kept"
        local now = host.live()
        assert(now.objects.Gadget == 1 and now.strings == before.strings + 1)
        assert(tostring(now):find("Gadget 1"))
        g = nil
        assert(host.live().objects.Gadget == nil)   -- live() collects first
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// name becomes part of the test's name, where googletest allows only letters, digits and
// underscores; status is what Run must return.
struct ExitCase {
    const char* name;
    const char* code;
    int status;
};

class Exit : public ScriptFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(Exit, EndsTheScriptWithItsStatus) {
    EXPECT_EQ(Run(GetParam().code), GetParam().status) << Error();
    // Runs in the same fixture, so an exit must not linger into the next run. A value returned by
    // the chunk is not its status: return 1 still gives 0.
    EXPECT_EQ(Run("return 1"), 0) << "a new run starts afresh";
}

// An error ends a script with 1, so any other status shows that the trailing error call was not
// reached. The pcall, xpcall, coroutine and handler cases show that an exit cannot be caught on
// the way out. 256 does not become the status; that run ends with 1.
const ExitCase kExits[] = {
    {"Plain", "host.exit(3) error('not reached')", 3},
    {"Zero", "host.exit(0) error('not reached')", 0},
    {"NoStatus", "host.exit() error('not reached')", 0},
    {"False", "host.exit(false)", 1},
    {"ThroughPcall", "pcall(host.exit, 4) error('not reached')", 4},
    {"ThroughXpcall", "xpcall(host.exit, function() error('handler ran') end, 5) error('not reached')", 5},
    {"FromACoroutine", "coroutine.resume(coroutine.create(function() host.exit(6) end)) error('not reached')", 6},
    {"FromAHandler", "local g = Gadget{ Ping = function() host.exit(7) end } pcall(g.Fire, g, 1) error('x')", 7},
    {"OutOfRange", "host.exit(256)", 1},
    {"Error", "error('plain')", 1},
};

INSTANTIATE_TEST_SUITE_P(Lua, Exit, ::testing::ValuesIn(kExits),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ScriptFixture, ArgumentsReachTheScript) {
    ScriptOptions options;
    options.scriptName = "demo.lua";
    // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
    // end after the t.
    options.args = {"one", std::string("t\0o", 3)};
    Lua(options);
    const char* code = R"lua(
        local a, b = ...
        assert(a == "one" and b == "t\0o")
        assert(#host.args == 2 and host.args[2] == "t\0o")
        assert(arg[0] == "demo.lua" and arg[1] == "one")
        assert(#host.classes == 2 and host.classes[1] == "Gadget" and host.classes[2] == "Widget")
    )lua";
    EXPECT_EQ(Run(code), 0) << Error();
}

// Builds its own Host, since the version is among the options given to the constructor.
TEST(HostOptionsInScripts, VersionIsTheHostsVersion) {
    HostOptions options;
    options.version = 3.5;
    Host host(options);
    host.LoadEntry(&scriptfake::PluginMain);
    Script script(host);
    EXPECT_EQ(script.RunString("assert(host.version == 3.5, host.version)"), 0) << script.LastError();
}

// Asks every class about the members of all registrations, not just its own, so the two lookups
// must also agree on members a class lacks, such as Turns on Gadget. SystemClass is added by hand
// to cover extensions.
void ExpectCatalogAgrees(Host& host) {
    tavrel::host::lua::Catalog catalog;
    catalog.Build(host.Registrations());
    std::vector<std::string> classes = host.ClassNames();
    classes.push_back("SystemClass");
    int checked = 0;
    for (const std::string& name : classes) {
        const auto* cls = catalog.Find(name);
        ASSERT_NE(cls, nullptr) << name;
        EXPECT_EQ(catalog.EventNames(*cls), host.EventNames(name)) << name;
        for (const auto& r : host.Registrations())
            for (const auto& member : r.properties) {
                EXPECT_EQ(catalog.KindOf(*cls, member.name), host.FindMember(name, member.name)) << name;
                ++checked;
            }
        for (const auto& r : host.Registrations()) {
            for (const auto& text : r.methods) {
                // Cuts the name off at the first space or parenthesis: "Pick(n as Integer) as
                // String" and "Pick as String" both give Pick. "Keep" has neither, so the whole
                // text is taken.
                std::string member = text.substr(0, text.find_first_of(" ("));
                EXPECT_EQ(catalog.KindOf(*cls, member), host.FindMember(name, member)) << name << "." << member;
                ++checked;
            }
            for (const auto& text : r.events) {
                std::string member = text.substr(0, text.find_first_of(" ("));
                EXPECT_EQ(catalog.KindOf(*cls, member), host.FindMember(name, member)) << name << "." << member;
            }
        }
    }
    // Without this, a host that registered nothing would pass with no comparison made.
    EXPECT_GT(checked, 0);
    std::vector<std::string> globals = catalog.GlobalNames();
    EXPECT_EQ(globals, host.GlobalMethodNames());
}

TEST(Catalog, AgreesWithTheHostOnTheFakePlugin) {
    Host host;
    host.LoadEntry(&scriptfake::PluginMain);
    ExpectCatalogAgrees(host);
}

// Repeats the comparison with a plugin loaded from a library path instead of through an entry
// function in this program.
TEST(Catalog, AgreesWithTheHostOnThePlugin) {
    Host host;
    host.LoadPlugin(TAVREL_PLUGIN_PATH);
    ExpectCatalogAgrees(host);
}

}  // namespace
}  // namespace scripting_test
