// The reference host, driven through a small fake plugin of our own.
#include <gtest/gtest.h>

#include <cstring>

#include "Declaration.h"
#include "FakePlugin.h"
#include "Host.h"

using namespace tavrel::host;

namespace {

// Drives the reference host through the fake plugin and checks what it registers, what its calls
// return and what it leaves alive. For fixture tests, SetUp builds a Host and runs the plugin's
// entry point; the test then makes objects, calls methods and raises events through that Host, and
// TearDown compares the live counts with the baseline. Handles local to a test are gone by
// TearDown, so what still shows there was leaked. The constructor log is shared by the whole
// process, so loading empties it. Tests of options and loading build their own Host, since only
// one may live at a time.
class HostTest : public ::testing::Test {
protected:
    // Call this only while host is empty. The new Host is built before the assignment would drop
    // the old one, and building a second live Host throws.
    void Load(HostOptions options = {}) {
        host = std::make_unique<Host>(std::move(options));
        host->LoadEntry(&fake::PluginMain);
        fake::Log().clear();
    }
    void SetUp() override { Load(); }
    void TearDown() override {
        // googletest runs TearDown even after SetUp threw, and host can then still be null.
        if (host && checkLeaks) {
            EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
        }
    }
    std::unique_ptr<Host> host;
    bool checkLeaks = true;
};

TEST(Declaration, ParsesTheHostLanguageForms) {
    struct Case {
        const char* text;
        const char* name;
        std::vector<std::string> types;
        const char* result;
    } cases[] = {
        {"Close", "Close", {}, ""},
        {"Listen as Boolean", "Listen", {}, "Boolean"},
        {"ReadAll() as String", "ReadAll", {}, "String"},
        {"Read(count as Integer) as String", "Read", {"Integer"}, "String"},
        {"Successful(id as Integer, time as Integer)", "Successful", {"Integer", "Integer"}, ""},
        {"NetworkInterface(index As Integer) AS NetworkInterface", "NetworkInterface", {"Integer"}, "NetworkInterface"},
        {"  Stop ( ) ", "Stop", {}, ""},
    };
    // A declaration without a result gives an empty returnType, the keyword "as" is matched in any
    // case, and spaces around the name are dropped: "  Stop ( ) " gives the name "Stop" and no
    // parameters.
    for (auto& c : cases) {
        auto d = ParseDeclaration(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->name, c.name);
        std::vector<std::string> types;
        for (auto& p : d->params) types.push_back(p.type);
        EXPECT_EQ(types, c.types) << c.text;
        EXPECT_EQ(d->returnType, c.result) << c.text;
    }
    // These break one rule each: an empty text, a parameter without "as", an unclosed parenthesis,
    // "as" without a type, a name that starts with a digit, a word after the result type, and
    // empty parameters around a comma.
    for (const char* bad :
         {"", "Read(count Integer)", "Read(count as Integer", "Read as", "1Up", "A(b as C) as D E", "A(,)"})
        EXPECT_FALSE(ParseDeclaration(bad)) << bad;
}

TEST_F(HostTest, RecordsTheRegistrationInOrder) {
    const auto& regs = host->Registrations();
    // Ten global methods, two classes and one extension make 13. This has to be an ASSERT because
    // the lines below index up to regs[12].
    ASSERT_EQ(regs.size(), 13u);
    EXPECT_EQ(host->PluginVersion(), 5);
    EXPECT_EQ(regs[0].kind, Registration::Kind::Method);
    EXPECT_EQ(regs[0].declaration, "Add(a as Integer, b as Integer) as Integer");
    EXPECT_EQ(regs[1].name, "Gadget");
    EXPECT_FALSE(regs[1].superName);
    EXPECT_EQ(regs[2].superName, "Gadget");
    EXPECT_EQ(regs[12].kind, Registration::Kind::Extension);
    EXPECT_EQ(host->ClassNames(), (std::vector<std::string>{"Gadget", "SubGadget"}));

    std::string json = host->DescribeJson();
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(json.rfind(
                  "[\n  {\"kind\": \"method\", \"declaration\": \"Add(a as Integer, b as Integer) as Integer\"},\n", 0),
              0u);
    // The data size comes from sizeof, so the expected text follows the struct when its fields
    // change. For a direct property "param" is the byte offset of its field, and level is the
    // first field, hence 0.
    EXPECT_NE(json.find(
                  "{\"kind\": \"class\", \"name\": \"SubGadget\", \"super\": \"Gadget\", \"dataSize\": " +
                  std::to_string(sizeof(fake::SubGadgetData)) +
                  ", \"properties\": [{\"name\": \"Level\", \"type\": \"Integer\", \"group\": null, \"readable\": "
                  "true, \"writable\": true, \"direct\": true, \"param\": 0}], \"methods\": [\"Ping as Integer\", "
                  "\"Deepen\"], \"events\": [\"Deep(level as Integer)\"]},\n"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(
                  "{\"name\": \"Serial\", \"type\": \"Integer\", \"group\": null, \"readable\": true, \"writable\": "
                  "false, \"direct\": true, \"param\": " +
                  std::to_string(offsetof(fake::GadgetData, serial)) + "}"),
              std::string::npos);
    EXPECT_NE(json.find("\"group\": \"Behavior\""), std::string::npos);
    // Here "param" has both meanings: Answer is not direct and carries the plain number 42, while
    // Hits is direct and 0 is its offset in the extension's data. The closing bracket in the text
    // also pins the extension as the last entry.
    EXPECT_NE(json.find(
                  "  {\"kind\": \"extension\", \"name\": \"SystemClass\", \"properties\": [{\"name\": \"Answer\", "
                  "\"type\": \"Integer\", \"group\": null, \"readable\": true, \"writable\": false, \"direct\": "
                  "false, \"param\": 42}, {\"name\": \"Hits\", \"type\": \"Integer\", \"group\": null, \"readable\": "
                  "true, \"writable\": true, \"direct\": true, \"param\": 0}], \"methods\": [\"Twice(n as Integer) as "
                  "Integer\", \"MakeGadget() as "
                  "Gadget\"], \"events\": []}\n]\n"),
              std::string::npos);
    EXPECT_NE(host->DescribeMarkdown().find("| `Serial` | Integer | read-only |"), std::string::npos);
    EXPECT_NE(host->DescribeText().find("class SubGadget (super Gadget"), std::string::npos);
    // Members of classes and of the System extension count, each overload once.
    EXPECT_TRUE(host->DescribeText().ends_with("\n\n2 classes and 29 methods (10 global) registered\n"))
        << host->DescribeText();
}

TEST_F(HostTest, StringsAreByteExactAndLaidOutForThePlugin) {
    // The explicit length keeps all four bytes; without it the string would end at the NUL and
    // hold only "a".
    std::string withNul("a\0b\xff", 4);
    EXPECT_EQ(host->CallGlobal("Echo", {withNul}).AsString(), withNul);
    EXPECT_EQ(host->CallGlobal("CString", {withNul}).AsString(), "a");
    EXPECT_EQ(host->CallGlobal("LengthByte", {std::string(255, 'x')}).AsInteger(), 255);
    // One byte cannot hold 300, so the length stops at 255 instead of wrapping to 44. Nil answers
    // -1, which tells it apart from the empty string's 0.
    EXPECT_EQ(host->CallGlobal("LengthByte", {std::string(300, 'x')}).AsInteger(), 255);
    EXPECT_EQ(host->CallGlobal("LengthByte", {""}).AsInteger(), 0);
    EXPECT_EQ(host->CallGlobal("LengthByte", {nullptr}).AsInteger(), -1);
}

TEST_F(HostTest, CallsPassEveryDeclaredType) {
    Object buddy = host->New("Gadget");
    host->Set(buddy, "Name", "pal");
    Object g = host->New("Gadget");
    std::string t("x\0y", 3);
    // The expected text has a NUL inside, so its length is given by hand: 26 bytes up to "t=3:", 3
    // for the string and 6 for " g=pal" make 35. Change the number along with the text.
    EXPECT_EQ(host->Call(g, "Mix", {-5, true, 1.5f, 2.25, t, buddy}).AsString(),
              std::string("i=-5 b=1 s=1.5 d=2.25 t=3:x\0y g=pal", 35));
    // Integer arguments are accepted for the Single and Double parameters, and nullptr for the
    // object.
    EXPECT_EQ(host->Call(g, "Mix", {7, false, 2, 3, "", nullptr}).AsString(), "i=7 b=0 s=2 d=3 t=0: g=nil");
    EXPECT_EQ(host->Call(g, "Half", {5.0}).AsDouble(), 2.5);
    EXPECT_EQ(host->Call(g, "Third", {1.5f}).GetType(), Type::Single);
    EXPECT_EQ(host->Call(g, "Third", {1.5f}).AsSingle(), 0.5f);
    // The sum wraps to the lowest Integer and raises no error.
    EXPECT_EQ(host->CallGlobal("Add", {INT32_MAX, 1}).AsInteger(), INT32_MIN);
}

TEST_F(HostTest, OverloadsAreChosenByArgumentsAndWrongCallsNameTheMember) {
    Object g = host->New("Gadget");
    // Three overloads share the name, and the results tell which one ran: 100 without arguments,
    // 41 + 1 for an Integer, and 3 for the String "abc". SubGadget replaces just the one without
    // arguments, so the Integer form is still found in its super class.
    EXPECT_EQ(host->Call(g, "Ping").AsInteger(), 100);
    EXPECT_EQ(host->Call(g, "Ping", {41}).AsInteger(), 42);
    EXPECT_EQ(host->Call(g, "Ping", {"abc"}).AsInteger(), 3);
    Object sub = host->New("SubGadget");
    EXPECT_EQ(host->Call(sub, "Ping").AsInteger(), 200);     // overrides
    EXPECT_EQ(host->Call(sub, "Ping", {1}).AsInteger(), 2);  // inherited

    // The message is the part of the error text that must appear; the error may say more around
    // it. The calls capture g by reference and run further down in this same test.
    struct Bad {
        std::function<void()> call;
        const char* message;
    } bad[] = {
        {[&] { host->Call(g, "Ping", {true}); }, "Gadget.Ping: no overload takes (Boolean)"},
        {[&] {
             host->Call(g, "Ping", {1, 2});
         },
         "Gadget.Ping: no overload takes (Integer, Integer)"},
        {[&] { host->Call(g, "Half", {"x"}); }, "Gadget.Half: no overload takes (String)"},
        {[&] {
             host->Call(g, "Mix", {1, true, 1.0, 1.0, "", 5});
         },
         "Gadget.Mix: no overload"},
        {[&] { host->Call(g, "Nope"); }, "Gadget has no method Nope"},
        {[&] { host->Call(g, "Count"); }, "Gadget.Count is a property, not a method"},
        {[&] { host->Get(g, "Ping"); }, "Gadget.Ping is a method, not a property"},
        {[&] { host->Set(g, "Serial", 1); }, "Gadget.Serial is read-only"},
        {[&] { host->Set(g, "Count", "7"); }, "Gadget.Count takes Integer, not String"},
        {[&] { host->Set(g, "Buddy", host->System()); }, "Gadget.Buddy takes Gadget, not SystemClass"},
        {[&] { host->CallGlobal("Nope"); }, "no global method Nope"},
        {[&] { host->New("Nope"); }, "New: no class Nope"},
        {[&] {
             host->New("Gadget", {{"Nope", [](Object, std::vector<Value>) {}}});
         },
         "Gadget has no event Nope"},
        {[&] { host->Get(Object(), "Count"); }, "Get(Count): nil object"},
    };
    for (auto& b : bad) {
        try {
            b.call();
            // ADD_FAILURE records the failure and goes on, so one call that wrongly succeeds does
            // not hide the remaining cases. An exception other than HostError is not caught here
            // and ends the test.
            ADD_FAILURE() << "no error for " << b.message;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(HostTest, PropertiesThroughAccessorsAndDirectFields) {
    Object g = host->New("Gadget");
    Object other = host->New("Gadget");
    // The values are picked for their edges: a string with a NUL inside, a negative Integer, a
    // label of 300 bytes, which is more than a single length byte can count, and an object.
    struct Case {
        const char* name;
        Value value;
    } cases[] = {
        {"Name", std::string("n\0m", 3)}, {"Count", -9},    {"Ratio", 0.125}, {"Flag", true}, {"Scale", 2.5f},
        {"Label", std::string(300, 'L')}, {"Buddy", other}, {"Position", 12},
    };
    for (auto& c : cases) {
        host->Set(g, c.name, c.value);
        EXPECT_EQ(host->Get(g, c.name), c.value) << c.name;
    }
    EXPECT_EQ(host->Get(g, "Serial").AsInteger(), 7);  // written by the constructor
    EXPECT_TRUE(host->Call(g, "IsFlag").AsBoolean());  // the plugin sees the host's write
    host->Call(g, "SetCountRaw", {31});
    EXPECT_EQ(host->Get(g, "Count").AsInteger(), 31);  // and the host sees the plugin's
    host->Set(g, "Buddy", nullptr);
    EXPECT_TRUE(host->Get(g, "Buddy").IsNil());
    // Setting a string property to nil is allowed, and it reads back as the empty string.
    host->Set(g, "Label", nullptr);
    EXPECT_EQ(host->Get(g, "Label").AsString(), "");
    host->Set(g, "Label", "kept by the host");  // released with the object
}

// The inner block matters: the handle must be gone before the log is read, or the two destructor
// entries would be missing.
TEST_F(HostTest, ChainsLayOutEachClassAndRunConstructorsBaseFirst) {
    {
        Object sub = host->New("SubGadget");
        char* raw = reinterpret_cast<char*>(sub.Raw());
        auto* base = static_cast<char*>(sub.InstanceData("Gadget"));
        auto* derived = static_cast<char*>(sub.InstanceData("SubGadget"));
        ASSERT_TRUE(base && derived);
        EXPECT_GT(base, raw);
        // Each class has its own stretch of instance data, with the super class first. The
        // comparison is "at least" because there may be padding between them.
        EXPECT_GE(derived, base + sizeof(fake::GadgetData));
        EXPECT_EQ(sub.InstanceData("Object"), base);  // the root has no data of its own
        EXPECT_EQ(sub.InstanceData("Nope"), nullptr);
        EXPECT_EQ(host->Get(sub, "Level").AsInteger(), 3);
        EXPECT_EQ(host->Get(sub, "Serial").AsInteger(), 7);
        EXPECT_EQ(reinterpret_cast<fake::GadgetData*>(base)->self, sub.Raw());
        EXPECT_EQ(sub.ClassName(), "SubGadget");
    }
    // Destructors run in the opposite order, so the derived class is taken down while its base
    // data is still intact.
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"Gadget+", "SubGadget+", "SubGadget-", "Gadget-"}));
}

TEST_F(HostTest, ObjectHandlesCountReferences) {
    Object a = host->New("Gadget");
    {
        Object b = a;
        // The copy adds a reference and the move hands that one over, leaving b nil. When the
        // block ends, a still holds the object, so the log shows no destructor yet.
        Object c = std::move(b);
        EXPECT_TRUE(b.IsNil());
        EXPECT_EQ(c, a);
    }
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"Gadget+"}));
    Object twin = host->Call(a, "Twin").AsObject();
    EXPECT_EQ(twin.ClassName(), "Gadget");
    EXPECT_EQ(host->LiveObjects()["Gadget"], 2);
    a.Reset();
    twin = Object();
    EXPECT_EQ(fake::Log(), (std::vector<std::string>{"Gadget+", "Gadget+", "Gadget-", "Gadget-"}));
    // A class whose last object is gone has no entry at all, not an entry of 0.
    EXPECT_EQ(host->LiveObjects().count("Gadget"), 0u);
}

TEST_F(HostTest, HandlersReceiveTheObjectAndTheDeclaredArguments) {
    // The handlers write to this by reference, and Close runs only when g is destroyed, so it must
    // outlive the block below.
    std::vector<std::string> seen;
    Object buddy = host->New("Gadget");
    Handlers handlers = {
        {"Open", [&](Object self, std::vector<Value>) { seen.push_back("Open " + self.ClassName()); }},
        {"Close", [&](Object, std::vector<Value>) { seen.push_back("Close"); }},
        {"Fired",
         [&](Object self, std::vector<Value> args) {
             // A failing ASSERT leaves only this handler, not the test, but it does protect the
             // indexing that follows.
             ASSERT_EQ(args.size(), 3u);
             seen.push_back("Fired " + args[0].ToString() + " " + args[1].ToString() + " " +
                            args[2].AsObject().ClassName());
             // The handler calls back into the host while Fire is still running, and sees the
             // Count of 4 set before the call.
             EXPECT_EQ(host->Get(self, "Count").AsInteger(), 4);
         }},
        {"Deep", [&](Object, std::vector<Value> args) { seen.push_back("Deep " + args[0].ToString()); }},
    };
    {
        Object g = host->New("SubGadget", handlers);
        host->Set(g, "Count", 4);
        host->Set(g, "Buddy", buddy);
        host->Call(g, "Fire", {9});
        host->Call(g, "Deepen");
    }
    // Open comes from within New and Close from dropping the last handle. Fire(9) passes 9, the
    // text "fired 9", which ToString puts in quotes, and the buddy.
    EXPECT_EQ(seen, (std::vector<std::string>{"Open SubGadget", "Fired 9 \"fired 9\" Gadget", "Deep 3", "Close"}));

    Object silent = host->New("Gadget");  // no handlers: GetEventInstance answers null
    host->Call(silent, "Fire", {1});
    // A class lists its own events first, then those of its super class in their order.
    EXPECT_EQ(host->EventNames("SubGadget"), (std::vector<std::string>{"Deep", "Fired", "Open", "Close"}));
}

TEST_F(HostTest, PollUntilRaisesEventsPostedFromAnotherThread) {
    // A plain int is enough because the handler runs inside PollUntil, on this thread, even for
    // the event posted from another one. The values are summed, so the order of arrival does not
    // matter: 5 + 2 = 7.
    int fired = 0;
    Object g = host->New("Gadget", {{"Fired", [&](Object, std::vector<Value> args) { fired += args[0].AsInteger(); }}});
    host->Call(g, "QueueFromThread", {5});
    host->Call(g, "Queue", {2});
    EXPECT_TRUE(host->PollUntil([&] { return fired == 7; }));
    // No further event is pending, so the condition stays false and the poll gives up at its limit
    // of 50.
    EXPECT_FALSE(host->PollUntil([&] { return fired > 7; }, 50));
}

TEST_F(HostTest, PluginExceptionsSurfaceAfterTheCallReturns) {
    Object g = host->New("Gadget");
    host->Set(g, "Position", 3);
    try {
        host->Set(g, "Position", -1);
        FAIL() << "no exception";
    } catch (const ScriptException& e) {
        // The error names both the plugin's exception class and the member that was being used.
        EXPECT_EQ(e.ClassName(), "OutOfBoundsException");
        EXPECT_NE(std::string(e.what()).find("OutOfBoundsException"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Gadget.Position"), std::string::npos);
    }
    // The refused write left the earlier value in place.
    EXPECT_EQ(host->Get(g, "Position").AsInteger(), 3);
    EXPECT_THROW(host->Call(g, "Fail"), ScriptException);
}

TEST_F(HostTest, HandlerErrorsSurfaceFromTheCallThatRaisedTheEvent) {
    Object g = host->New("Gadget", {{"Fired", [](Object, std::vector<Value>) { throw HostError("handler broke"); }}});
    EXPECT_THROW(host->Call(g, "Fire", {1}), HostError);
    // Queue only posts the event, so this call succeeds and the handler's error comes out of the
    // poll instead. The condition there is never true, which leaves the error as the only way to
    // end before the time limit.
    host->Call(g, "Queue", {1});
    EXPECT_THROW(host->PollUntil([] { return false; }, 1000), HostError);
    // Open is raised inside New, so a failing handler means that the caller gets no object.
    EXPECT_THROW(host->New("Gadget", {{"Open", [](Object, std::vector<Value>) { throw HostError("no"); }}}), HostError);
    EXPECT_EQ(host->LiveObjects()["Gadget"], 1);  // the one that failed to open is gone
}

TEST_F(HostTest, SystemCarriesTheExtension) {
    Object system = host->System();
    EXPECT_EQ(system.ClassName(), "SystemClass");
    // Asking again gives the same object, so what is set on it through one handle is seen through
    // the other.
    EXPECT_EQ(host->System(), system);
    EXPECT_EQ(host->Get(system, "Answer").AsInteger(), 42);
    EXPECT_EQ(host->Call(system, "Twice", {21}).AsInteger(), 42);
    EXPECT_EQ(host->Call(system, "MakeGadget").AsObject().ClassName(), "Gadget");
    EXPECT_THROW(host->Set(system, "Answer", 1), HostError);
    host->Set(system, "Hits", 5);  // a direct field in data the extension added
    EXPECT_EQ(host->Get(system, "Hits").AsInteger(), 5);
    EXPECT_EQ(host->FindMember(system, "Twice"), MemberKind::Method);
    EXPECT_EQ(host->FindMember("Gadget", "Count"), MemberKind::Property);
    EXPECT_EQ(host->FindMember("Gadget", "Fired"), MemberKind::Event);
    // The extension's members belong to the System object alone. An unknown name answers None and
    // does not throw.
    EXPECT_EQ(host->FindMember("Gadget", "Twice"), MemberKind::None);
}

TEST_F(HostTest, LeaksAreCountedByKind) {
    Object g = host->New("Gadget");
    host->Call(g, "Leak");
    // Leak leaves one item behind that no handle owns, counted apart from the live Gadget.
    EXPECT_EQ(host->LiveSinceBaseline(), (LiveCounts{1, {{"Gadget", 1}}}));
    // The new baseline takes in both the leak and g, so the check in TearDown passes although the
    // leak remains. Dropping g afterwards puts the count below the baseline, and that must not be
    // reported either.
    host->MarkBaseline();
    EXPECT_TRUE(host->LiveSinceBaseline().Empty());
    g.Reset();
    // Live gives the absolute counts, whatever the baseline is.
    EXPECT_EQ(host->Live().objects.count("Gadget"), 0u);
}

TEST_F(HostTest, AnObjectKeptPastItsDestructorIsDestroyedButValid) {
    Object kept;
    {
        // Close runs while the object is being destroyed, and the handler's copy of self adds a
        // reference at that moment. The destruction still completes, but the object itself stays
        // until kept lets go of it.
        Object g = host->New("Gadget", {{"Close", [&](Object self, std::vector<Value>) { kept = self; }}});
    }
    EXPECT_FALSE(kept.IsAlive());
    EXPECT_EQ(host->LiveObjects()["Gadget"], 1);  // still counted until dropped
    EXPECT_THROW(host->Get(kept, "Count"), HostError);
    kept.Reset();
    EXPECT_EQ(host->LiveObjects().count("Gadget"), 0u);
}

TEST(HostOptionsTest, VersionServicesAndRunState) {
    // The options are given by position: the version reported to the plugin, the services withheld
    // from it, and whether scripts run at the start. Without the version service the plugin
    // answers 0.0, whatever version is set.
    struct Case {
        HostOptions options;
        double version;
        bool running;
    } cases[] = {
        {{}, 5.0, true},
        {{3.5, {}, true}, 3.5, true},
        {{5.0, {"REALGetRBVersion"}, false}, 0.0, false},
    };
    for (auto& c : cases) {
        // The Host lives for one pass of the loop, which makes room for the next one.
        Host host(c.options);
        host.LoadEntry(&fake::PluginMain);
        EXPECT_EQ(host.CallGlobal("Version").AsDouble(), c.version);
        EXPECT_EQ(host.CallGlobal("Running").AsBoolean(), c.running);
        // The plugin sees the change at its next call, so the run state is not fixed at loading.
        host.SetScriptsRunning(!c.running);
        EXPECT_EQ(host.CallGlobal("Running").AsBoolean(), !c.running);
    }
    Host host({5.0, {"PluginRegisterClassExtension"}, true});
    host.LoadEntry(&fake::PluginMain);
    // The 13 usual registrations less the extension. The members it would have added are then
    // unknown to System.
    EXPECT_EQ(host.Registrations().size(), 12u);
    EXPECT_THROW(host.Get(host.System(), "Answer"), HostError);
}

TEST(HostLoad, MalformedRegistrationFailsTheLoad) {
    Host host;
    try {
        host.LoadEntry(&fake::BadPluginMain);
        FAIL() << "loaded";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("super class NoSuchParent"), std::string::npos) << e.what();
    }
    // A Host whose load failed is still alive and still counts. The pointer stays null when the
    // constructor throws, and deleting null does nothing; if it does not throw, the extra Host is
    // freed.
    Host* second = nullptr;
    EXPECT_THROW(second = new Host(), HostError);  // one host at a time
    delete second;
}

TEST(HostLoad, MissingLibraryIsAHostError) {
    Host host;
    EXPECT_THROW(host.LoadPlugin("/nonexistent/TavrelSockets.so"), HostError);
}

using HostDeathTest = HostTest;

TEST_F(HostDeathTest, AServiceCalledFromAnotherThreadAborts) {
    // In this style googletest starts the test program afresh for the statement that must die,
    // which suits code that uses threads. The statement runs only in that child, so the host here
    // is untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    checkLeaks = false;
    EXPECT_DEATH(host->CallGlobal("LockFromThread", {"x"}),
                 "REALLockString called from a thread other than the script's");
}

TEST_F(HostDeathTest, OverReleaseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    checkLeaks = false;
    EXPECT_DEATH(host->CallGlobal("UnlockTwice", {"x"}),
                 "REALUnlockString: string released more often than it was locked");
    Object g = host->New("Gadget");
    EXPECT_DEATH(host->CallGlobal("UnlockObjectTwice", {g}), "released more often than it was locked");
    // The handle is made inside the statement so that its destructor also runs in the child.
    // ReleaseSelf gives up the reference that h still counts as its own, and the abort comes when
    // h releases it at the closing brace.
    EXPECT_DEATH(
        {
            Object h = host->New("Gadget");
            host->Call(h, "ReleaseSelf");
        },
        "Object handle release: object released more often than it was locked");
}

}  // namespace
