/*
 * Loads plugin entry points into a simulated host and checks what the host received and how the
 * load ended. The first tests run the real entry and compare its registrations, in order, with a
 * fixed list, then repeat the load with a host that lacks a service. Those on StartSockets check
 * that its first result, good or bad, is kept. The last ones load a small entry of their own, fed
 * through globals, to see which type names in declarations the host refuses. Startup counts and
 * the host version are process-wide, so tests that count startups reset them before loading.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "RegistrationOrder.h"
#include "core/PluginEntry.h"
#include "core/TavrelSocketEvents.h"
#include "platform/PlatformTesting.h"

using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::Registration;

namespace {

// Methods are keyed by their whole declaration, so overloads with the same name stay apart;
// classes and extensions need just their name. The empty string after the switch is for a value
// outside the three kinds.
std::string Key(const Registration& r) {
    switch (r.kind) {
        case Registration::Kind::Class: return "class " + r.name;
        case Registration::Kind::Method: return "method " + r.declaration;
        case Registration::Kind::Extension: return "extension " + r.name;
    }
    return "";
}

// Keeps the order of arrival, so comparing the result with a list checks order, omissions and
// duplicates at once.
std::vector<std::string> Received(const Host& host) {
    std::vector<std::string> keys;
    for (const Registration& r : host.Registrations()) keys.push_back(Key(r));
    return keys;
}

}  // namespace

// Steps 2 to 25 and 31 reach the host as these registrations, exactly; the
// steps between them read the host's version, mark the adapters unscanned,
// start Windows Sockets once and make the event pool.
TEST(Registration, RunsEveryStepInTheFixedOrder) {
    // Clears the count left by earlier tests in this process, so the single startup expected
    // further down belongs to this load.
    platform_testing::ResetStartup();
    HostOptions options;
    options.version = 4.5;
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(host.PluginVersion(), 5);
    EXPECT_FLOAT_EQ(gHostVersion, 4.5f);
    EXPECT_EQ(Received(host), kRegistrationOrder);

    // Guards back() and the index size() - 2 below, which would be out of range with fewer than
    // two registrations.
    ASSERT_GE(host.Registrations().size(), 2u);
    const Registration& last = host.Registrations().back();
    EXPECT_EQ(last.superName, std::optional<std::string>("TCPEndpoint"));
    // The extension is the last registration but one, just before the class derived from
    // TCPEndpoint. Moving either in the registration order breaks these checks as well as the list
    // comparison.
    const Registration& extension = host.Registrations()[host.Registrations().size() - 2];
    ASSERT_EQ(extension.properties.size(), 1u);
    EXPECT_EQ(extension.properties[0].name, "NetworkInterfaceCount");
    EXPECT_EQ(extension.properties[0].type, "Integer");
    EXPECT_TRUE(extension.properties[0].readable);
    EXPECT_FALSE(extension.properties[0].writable);
    EXPECT_EQ(extension.methods, (std::vector<std::string>{"NetworkInterface(index as Integer) as NetworkInterface",
                                                           "RescanNetworkInterfaces"}));

    // Registration read no adapter: the first count sees the registry as it is then.
    platform_testing::ReplaceRegistry(platform_testing::RegistryKey{});
    // The registry was emptied after the load, so zero shows that the adapters are counted on this
    // request and not remembered from registration.
    EXPECT_EQ(host.Get(host.System(), "NetworkInterfaceCount").AsInteger(), 0);
    // The replacement is process-wide and would otherwise be seen by later tests.
    platform_testing::RestoreLiveRegistry();

    EXPECT_EQ(platform_testing::StartupCalls(), 1);
    // Asks again after the load has already started the sockets once; the answer is the remembered
    // success.
    EXPECT_TRUE(StartSockets());
    EXPECT_EQ(EventsInUse(), 0);
    EXPECT_NO_THROW(host.CallGlobal("TSPoll"));
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
}

TEST(Registration, HostVersionIsRead) {
    HostOptions options;
    // Differs from the 4.5 of the test above, so a value left in the global by an earlier load
    // would not pass.
    options.version = 3.5;
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    EXPECT_FLOAT_EQ(gHostVersion, 3.5f);
}

TEST(Registration, HostWithoutVersionServiceGivesZero) {
    HostOptions options;
    options.without.insert("REALGetRBVersion");
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    // The load itself has to give zero here, since an earlier test may have left another version
    // in the global.
    EXPECT_EQ(gHostVersion, 0.0f);
    EXPECT_FALSE(host.Registrations().empty());
}

TEST(Registration, HostWithoutClassExtensionsStillRegistersTheRest) {
    HostOptions options;
    options.without.insert("PluginRegisterClassExtension");
    Host host(options);
    host.LoadEntry(&REALPluginMain);
    std::vector<std::string> received = Received(host);
    // Just the extension is missing; TSPoll, looked for next, shows that the other registrations
    // were still made.
    EXPECT_EQ(std::count(received.begin(), received.end(), "extension SystemClass"), 0);
    EXPECT_NE(std::find(received.begin(), received.end(), "method TSPoll"), received.end());
    // Registration ran to its end: the queue works.
    EXPECT_NO_THROW(host.CallGlobal("TSPoll"));
}

TEST(StartSockets, StartsOnceAndRemembersSuccess) {
    platform_testing::ResetStartup();
    Host host;
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
    EXPECT_TRUE(StartSockets());
    // The count stays at one, so the call above answered from memory.
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
}

TEST(StartSockets, RemembersFailureWithoutTryingAgain) {
    platform_testing::ResetStartup();
    platform_testing::FailEveryStartup(10091);
    Host host;
    host.LoadEntry(&REALPluginMain);
    EXPECT_EQ(platform_testing::StartupCalls(), 1);
    // Also sets the count back to zero, so the zero expected below proves that neither call tried
    // to start again.
    platform_testing::ResetStartup();  // a later call would now succeed
    EXPECT_FALSE(StartSockets());
    EXPECT_FALSE(StartSockets());
    EXPECT_EQ(platform_testing::StartupCalls(), 0);
    // Registration went on: the queue and TSPoll work.
    EXPECT_NO_THROW(host.CallGlobal("TSPoll"));
}

// The host's own check once registration has run: a type a declaration names
// must be built in or a registered class, spelled exactly.
namespace {

// The entry point is a plain function and cannot capture anything, so LoadError hands it the
// declaration and the class through these globals.
REALResolver gResolver = nullptr;
const char* gGlobalDeclaration = nullptr;
ClassDefinition* gClass = nullptr;

template <class T>
T Service(const char* name) {
    return reinterpret_cast<T>(gResolver(name));
}

// Stands behind whichever declaration is being tested, even "Make() as Gadget". The mismatch does
// not matter, because these tests load the method and do not call it.
int32_t Twice(int32_t x) { return 2 * x; }
MethodDefinition gGlobal = {reinterpret_cast<REALproc>(&Twice), nullptr, nullptr};

// Registers the method before the class, so a method that names the class refers to something the
// host has not yet received. A null gClass means that the method is registered alone.
void TypedEntry(REALResolver resolver) {
    gResolver = resolver;
    Service<RegisterPluginVersionProc>("RegisterPluginVersion")(5);
    gGlobal.declaration = gGlobalDeclaration;
    Service<PluginRegisterMethodProc>("PluginRegisterMethod")(&gGlobal);
    if (gClass) Service<PluginRegisterClassProc>("PluginRegisterClass")(gClass);
}

// Gives the host's message, or an empty string when the load succeeds. Each call uses a new Host,
// so nothing registered by one load can satisfy a type in the next. Exceptions other than
// HostError pass through and fail the test.
std::string LoadError(const char* declaration, ClassDefinition* cls = nullptr) {
    gGlobalDeclaration = declaration;
    gClass = cls;
    Host host;
    try {
        host.LoadEntry(&TypedEntry);
    } catch (const tavrel::host::HostError& e) { return e.what(); }
    return "";
}

}  // namespace

TEST(DeclaredTypes, UnknownNamesFailTheLoadAndNameDeclarationAndType) {
    const std::string error = LoadError("Twice(x as Intger) as Intger");
    EXPECT_NE(error.find("\"Twice(x as Intger) as Intger\""), std::string::npos) << error;
    EXPECT_NE(error.find("Intger is neither"), std::string::npos) << error;
    // Built-in types are spelled as the host spells them.
    EXPECT_NE(LoadError("Twice(x as integer) as Integer").find("integer is neither"), std::string::npos);
    // The same declaration spelled correctly loads, so the failures above come from the type names
    // alone.
    EXPECT_EQ(LoadError("Twice(x as Integer) as Integer"), "");
    EXPECT_EQ(LoadError("Twice(x as Integer, s as String, b as Boolean, f as Single, d as Double, o as Object)"), "");
}

TEST(DeclaredTypes, ClassesRegisteredLaterAndEveryMemberKindAreChecked) {
    // In the first load the property is the one wrong member: Gizmo is never registered, while the
    // event and the global method name Gadget itself.
    PropertyDefinition properties[] = {
        {nullptr, "Part", "Gizmo", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, 0, nullptr, 0, nullptr}};
    EventDefinition events[] = {{"Changed(to as Gadget)", 0}};
    ClassDefinition gadget{};
    gadget.version = kPluginInterfaceVersion;
    gadget.name = "Gadget";
    gadget.dataSize = sizeof(void*);
    gadget.properties = properties;
    gadget.propertyCount = 1;
    gadget.events = events;
    gadget.eventCount = 1;
    // The global method names Gadget before the class is registered: that is allowed.
    const std::string error = LoadError("Make() as Gadget", &gadget);
    EXPECT_NE(error.find("Gadget: property Part as Gizmo: Gizmo is neither"), std::string::npos) << error;
    // The message must not mention the method or the event, whose types are known.
    EXPECT_EQ(error.find("Make() as Gadget"), std::string::npos) << error;
    EXPECT_EQ(error.find("Changed"), std::string::npos) << error;
    // Swaps the roles: now the event names the unknown type and the property a known one. The
    // definition points to these arrays, so the second load sees the changes without being filled
    // in again.
    events[0].declaration = "Changed(to as Gizmo)";
    properties[0].type = "Gadget";
    const std::string eventError = LoadError("Make() as Gadget", &gadget);
    EXPECT_NE(eventError.find("Gadget: event \"Changed(to as Gizmo)\": Gizmo is neither"), std::string::npos)
        << eventError;
}
