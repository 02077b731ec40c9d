// Values crossing between Lua and the plugin, by declared type.
#include "ScriptFixture.h"

namespace scripting_test {
namespace {

// The name becomes part of the test's name, so it must be unique in its table and hold only
// characters GoogleTest accepts there: letters, digits and underscores.
struct Case {
    const char* name;
    const char* code;  // asserts in Lua; g is a Gadget, w a Widget
};

class Values : public ScriptFixture, public ::testing::WithParamInterface<Case> {};

// Each case gets a fixture of its own, and with it a new host, Lua state, g and w, so a property
// one case sets can't reach the next. A failing assert in the snippet ends the chunk with a
// non-zero status, and Error() then carries the Lua message.
TEST_P(Values, HoldInLua) {
    std::string code = std::string("local g, w = Gadget(), Widget()\n") + GetParam().code;
    EXPECT_EQ(Run(code), 0) << Error();
}

// Lua integers have 64 bits and the declared type 32, so the low 32 bits are kept and read as
// signed: 2147483648 comes back as -2147483648, (1 << 32) + 5 as 5, and doubling 0x40000000
// overflows to -2147483648. The byte-exact string has five bytes, its last a zero, so a conversion
// that stopped at a zero byte would fail on both content and length.
const Case kCases[] = {
    {"IntegerRoundTrip", "g.Count = 42 assert(g.Count == 42 and math.type(g.Count) == 'integer')"},
    {"IntegerWrapsTo32Bits",
     "g.Count = 2147483648 assert(g.Count == -2147483648)\n"
     "g.Count = (1 << 32) + 5 assert(g.Count == 5)\n"
     "assert(Twice(0x40000000) == -2147483648)"},
    {"IntegralFloatIsAnInteger", "g.Count = 3.0 assert(math.type(g.Count) == 'integer' and g.Count == 3)"},
    {"Boolean", "g.Flag = true assert(g.Flag == true) g.Flag = false assert(g.Flag == false)"},
    {"SingleHasSinglePrecision",
     "g.Ratio = 0.1 assert(g.Ratio ~= 0.1 and math.abs(g.Ratio - 0.1) < 1e-7)\n"
     "assert(g:Half(3) == 1.5)"},
    {"DoubleIsExact", "g.Scale = 0.1 assert(g.Scale == 0.1) g.Scale = 7 assert(g.Scale == 7.0)"},
    {"StringsAreByteExact",
     "local s = 'a\\0b\\255\\0' assert(g:Echo(s) == s and #g:Echo(s) == 5)\n"
     "g.Label = s assert(g.Label == s) g.Note = s assert(g.Note == s)\n"
     "local long = string.rep('x\\0', 200) assert(g:Echo(long) == long)\n"
     "assert(Concat('a\\0', '\\0b') == 'a\\0\\0b')"},
    {"NilStringReadsEmpty",
     "assert(g:NilString() == '') assert(g.Label == '') assert(g.Note == '')\n"
     "g.Label = 'x' g.Label = nil assert(g.Label == '')"},
    {"ObjectHandedBackIsTheSame",
     "local b = Gadget() g.Buddy = b assert(rawequal(g.Buddy, b)) assert(rawequal(g:Same(b), b))"},
    {"ObjectReturnedTwiceIsTheSameUserdata",
     "assert(rawequal(g:Itself(), g)) assert(rawequal(g:Itself(), g:Itself()))\n"
     "local m = g:Make() assert(m ~= g and rawequal(g:Same(m), m))"},
    {"NilObject", "g.Buddy = nil assert(g.Buddy == nil) assert(g:Same(nil) == nil)"},
    {"SubclassIsItsBase",
     "g.Buddy = w assert(rawequal(g.Buddy, w)) assert(w:Pick(1) == 'Integer')\n"
     "w.Turns = 4 assert(w:Spin() == 5) w.Count = 9 assert(w.Count == 9)"},
    {"SystemCarriesTheExtension",
     "assert(System.Answer == 42) assert(System:Greet('lua') == 'hello, lua') assert(rawequal(System, System))"},
    {"MethodWithoutResultReturnsNothing", "assert(select('#', g:Fire(1)) == 0)"},
    {"ObjectsPrintTheirClass",
     "assert(tostring(g):match('^Gadget: ')) host.release(g)\n"
     "assert(tostring(g) == 'Gadget (released)')"},
};

INSTANTIATE_TEST_SUITE_P(Lua, Values, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct Overload {
    const char* name;
    const char* call;
    const char* chosen;
};

class Overloads : public ScriptFixture, public ::testing::WithParamInterface<Overload> {};

TEST_P(Overloads, ChosenByNumberAndTypes) {
    // The row for 1.5 becomes "result = g:Pick(1.5)" and "assert(result == 'Double', result)".
    // Passing result as the assert's message makes a failure report the overload that was taken
    // instead.
    std::string code = std::string("local g, w = Gadget(), Widget()\nresult = ") + GetParam().call +
                       "\nassert(result == '" + GetParam().chosen + "', result)";
    EXPECT_EQ(Run(code), 0) << Error();
}

// The number of arguments counts first, and an explicit nil is one of them: Pick(1, nil) reaches
// the two-argument form, not "Integer". With one argument the Lua subtype decides, so 2.0 goes to
// Double although its value is integral, while 1.0 beside a string is still accepted as an
// Integer.
const Overload kOverloads[] = {
    {"NoArguments", "g:Pick()", "none"},
    {"Integer", "g:Pick(1)", "Integer"},
    {"Float", "g:Pick(1.5)", "Double"},
    {"IntegralFloat", "g:Pick(2.0)", "Double"},
    {"String", "g:Pick('x')", "String"},
    {"Boolean", "g:Pick(false)", "Boolean"},
    {"Object", "g:Pick(g)", "Gadget"},
    {"SubclassObject", "g:Pick(w)", "Gadget"},
    {"TwoArguments", "g:Pick(1, 'x')", "Integer,String"},
    {"FloatForInteger", "g:Pick(1.0, 'x')", "Integer,String"},
    {"NilForString", "g:Pick(1, nil)", "Integer,String"},
};

INSTANTIATE_TEST_SUITE_P(Lua, Overloads, ::testing::ValuesIn(kOverloads),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace scripting_test
