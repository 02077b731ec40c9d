// Misuse is a Lua error that names the member, at the script's line.
#include "ScriptFixture.h"

namespace scripting_test {
namespace {

// One misuse of the scripting interface. The snippet runs once bare and once inside a function, so
// a return in it must be its last statement.
struct Case {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* code;     // g is a Gadget, w a Widget
    const char* message;  // part of the error
};

class Errors : public ScriptFixture, public ::testing::WithParamInterface<Case> {};

// Uncaught, the misuse ends the run with status 1, and the reported error contains the expected
// text.
TEST_P(Errors, RaiseWithAMessage) {
    std::string code = std::string("local g, w = Gadget(), Widget()\n") + GetParam().code;
    EXPECT_EQ(Run(code), 1);
    EXPECT_NE(Error().find(GetParam().message), std::string::npos) << Error();
}

// The same snippet inside pcall: the script must survive with status 0. It asserts that the call
// failed and leaves the error in a global for the test to read.
TEST_P(Errors, ArePcallable) {
    std::string code = std::string("local g, w = Gadget(), Widget()\nlocal ok, e = pcall(function()\n") +
                       GetParam().code + "\nend)\nassert(not ok) message = e";
    ASSERT_EQ(Run(code), 0) << Error();
    lua_State* L = Lua().State();
    lua_getglobal(L, "message");
    // lua_tostring gives null for a value that is neither string nor number, and a std::string
    // must not be built from null. The copy is made before the pop, as Lua guarantees the pointer
    // only while the value is on the stack.
    std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Each message is only a fragment that must occur in the error, so several rows can check
// different parts of one text: NoOverload and TableForOverloads run the same call, one for the
// declarations and one for the refused argument.
const Case kCases[] = {
    {"UnknownEvent", "Gadget{ Nope = function() end }", "Gadget has no event Nope (its events: Ping, Opened, Closed)"},
    {"HandlerNotAFunction", "Gadget{ Ping = 5 }", "Gadget{ Ping = ... }: a handler is a function, not integer"},
    {"ConstructorArgument", "Gadget(5)", "Gadget: the constructor takes a table of handlers, not integer"},
    {"NoOverload", "g:Pick({})", "Gadget.Pick: no overload takes (table); declared: \"Pick as String\""},
    {"AmbiguousOverload", "g:Pick(nil)", "Gadget.Pick: more than one overload takes (nil)"},
    {"WrongCount", "g:Half(1, 2)", "Gadget.Half: no overload takes (integer, integer)"},
    {"WrongType", "g:Half('x')", "Gadget.Half: no overload takes (string)"},
    {"WrongObjectClass", "w:Same(System)", "Widget.Same: no overload takes (SystemClass)"},
    {"NoColon", "g.Pick(1)", "Gadget.Pick: call it as a method, with a colon"},
    {"MethodOfAnotherClass", "w.Spin(g)", "Widget.Spin called on a Gadget"},
    {"PropertyType", "g.Count = 'x'", "Gadget.Count takes Integer, not string"},
    {"NonIntegralInteger", "g.Count = 1.5", "Gadget.Count takes Integer, not number"},
    {"ReadOnly", "g.Serial = 1", "Gadget.Serial is read-only"},
    {"UnknownMember", "return g.Nothing", "Gadget has no member Nothing"},
    {"UnknownProperty", "g.Nothing = 1", "Gadget has no property Nothing"},
    {"MethodIsNotAProperty", "g.Pick = 1", "Gadget.Pick is a method, not a property"},
    {"EventIsNotAMember", "return g.Ping", "Gadget.Ping is an event"},
    {"ReleasedObjectRead", "host.release(g) return g.Count", "the Gadget object was released"},
    {"ReleasedObjectCall", "host.release(g) g:Pick()", "the Gadget object was released"},
    {"ReleasedSelf", "local pick = g.Pick host.release(g) pick(g)", "Gadget.Pick: the Gadget object was released"},
    {"ReleasedObjectArgument", "local b = Gadget() host.release(b) g:Same(b)",
     "Gadget.Same: argument 1 is a released Gadget object"},
    {"GlobalMethodArguments", "Twice('x')", "Twice: no overload takes (string)"},
    {"NonIntegralArgument", "g:Fire(3.5)",
     "Gadget.Fire: no overload takes (number); declared: \"Fire(n as Integer)\"; argument 1 is 3.5, and an Integer "
     "is declared"},
    {"SecondArgumentRefused", "g:Pick(1, 2.5)", "argument 2 is 2.5, and a String is declared"},
    {"StringForAnInteger", "Twice('x')", "argument 1 is \"x\", and an Integer is declared"},
    {"TableForOverloads", "g:Pick({})",
     "argument 1 is a table, and an Integer, a Double, a String, a Boolean or a Gadget is declared"},
    {"PluginException", "g:Boom()", "OutOfBoundsException raised in Gadget.Boom"},
};

// Names each instance after its row instead of its index, so a failure points at the misuse.
INSTANTIATE_TEST_SUITE_P(Lua, Errors, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ScriptFixture, ErrorsCarryThePositionOfTheCall) {
    EXPECT_EQ(Run("local g = Gadget()\n\n\ng:Half()"), 1);
    EXPECT_EQ(Error().rfind("test:4: Gadget.Half", 0), 0u) << Error();
}

// Three exceptions are raised and caught. Boom is passed as a plain function, so g has to be given
// to pcall as its self argument. Afterwards no exception object may be alive.
TEST_F(ScriptFixture, PluginExceptionObjectIsNotKept) {
    ASSERT_EQ(Run("local g = Gadget() for i = 1, 3 do assert(not pcall(g.Boom, g)) end"), 0) << Error();
    EXPECT_EQ(Live("OutOfBoundsException"), 0);
}

TEST_F(ScriptFixture, UncaughtErrorReportsMessageAndTraceback) {
    EXPECT_EQ(Run("local function f() error('deliberate') end\nf()"), 1);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("test:1: deliberate"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find("stack traceback"), std::string::npos) << errors_[0];
}

// Lua's assert passes its message on unchanged, without a position, so only the text is looked
// for.
TEST_F(ScriptFixture, FailedAssertEndsWithStatusOne) {
    EXPECT_EQ(Run("assert(1 == 2, 'one is not two')"), 1);
    EXPECT_NE(Error().find("one is not two"), std::string::npos) << Error();
}

// The chunk fails to compile and none of it runs, yet the outcome has the same form as a runtime
// error: status 1 and a message with chunk name and line.
TEST_F(ScriptFixture, SyntaxErrorEndsWithStatusOne) {
    EXPECT_EQ(Run("local = 1"), 1);
    EXPECT_NE(Error().find("test:1:"), std::string::npos) << Error();
}

}  // namespace
}  // namespace scripting_test
