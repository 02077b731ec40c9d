/*
 * Implements a small plugin whose results are easy to predict, so that scripts can check how the
 * host passes values, references, events and exceptions. PluginMain stores the resolver and
 * registers the definition tables; after that the host calls the functions the tables point to, or
 * reads direct properties in the object's data. Every runtime service is looked up through the
 * resolver, so PluginMain must run first. Events are raised at once by Fire, or queued by Later
 * and raised by TSPoll. The serial counter, the queue and the list of kept objects are globals
 * that PluginMain does not reset.
 */
#include "FakePlugin.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace scriptfake {
namespace {

REALResolver gResolver = nullptr;

// Looks the service up anew on each call, so a later PluginMain with another resolver takes effect
// at once. Proc must match the named service's signature, as the cast checks nothing.
template <class Proc>
Proc Service(const char* name) {
    return reinterpret_cast<Proc>(gResolver(name));
}

// The length is passed along, so zero bytes inside the string survive.
REALstring Build(const std::string& bytes) {
    return Service<REALBuildStringProc>("REALBuildString")(bytes.data(), static_cast<int32_t>(bytes.size()));
}
// A nil string is a null pointer; accepting it here spares the setters and getters a test of their
// own.
void LockString(REALstring s) {
    if (s) Service<REALLockStringProc>("REALLockString")(s);
}
void UnlockString(REALstring s) {
    if (s) Service<REALUnlockStringProc>("REALUnlockString")(s);
}
void LockObject(REALobject o) {
    if (o) Service<REALLockObjectProc>("REALLockObject")(o);
}
void UnlockObject(REALobject o) {
    if (o) Service<REALUnlockObjectProc>("REALUnlockObject")(o);
}
// The text starts one byte into pascalText, after the length byte. byteLength gives the size, so
// zero bytes are kept and a length byte's limit of 255 does not apply. Null becomes an empty
// string.
std::string Bytes(REALstring s) {
    if (!s) return {};
    auto* layout = reinterpret_cast<const REALstringLayout*>(s);
    return std::string(reinterpret_cast<const char*>(layout->pascalText + 1), layout->byteLength);
}

// The constructor leaves count, label and buddy as they are, while the setters unlock the old
// value, so the storage must arrive zeroed. Fields marked direct are reached by offset and must
// keep the types that gGadgetProperties declares.
struct GadgetData {
    int32_t count;
    bool flag;  // direct
    float ratio;
    double scale;    // direct
    int32_t serial;  // direct, read-only
    REALstring label;
    REALstring note;  // direct, kept by the host
    REALobject buddy;
    // The handlers are fetched once, in the constructor; null means there is none to call.
    REALproc onPing;
    REALproc onOpened;
    REALproc onClosed;
};

struct WidgetData {
    int32_t turns;  // direct
    REALproc onSpun;
};

// Declared ahead because the functions need the definitions for hostWord, while the definitions
// need the functions' addresses.
extern ClassDefinition gGadgetClass;
extern ClassDefinition gWidgetClass;
extern EventDefinition gGadgetEvents[];
extern EventDefinition gWidgetEvents[];

// hostWord serves as the byte offset of this class's data within the object. A Widget has both
// blocks: G finds its GadgetData when it runs the inherited Fire, W its WidgetData.
GadgetData* G(REALobject o) {
    return reinterpret_cast<GadgetData*>(reinterpret_cast<char*>(o) + gGadgetClass.hostWord);
}
WidgetData* W(REALobject o) {
    return reinterpret_cast<WidgetData*>(reinterpret_cast<char*>(o) + gWidgetClass.hostWord);
}

REALproc HandlerOf(REALobject o, const EventDefinition& e) {
    return Service<GetEventInstanceProc>("GetEventInstance")(o, e.hostWord);
}

int32_t gSerial = 0;
std::vector<REALobject> gKept;  // each holds one reference
struct Queued {
    REALobject object;  // one reference
    int32_t n;
};
std::deque<Queued> gQueue;

void Raise0(REALproc handler, REALobject o) {
    if (handler) reinterpret_cast<void (*)(REALobject)>(handler)(o);
}

// The signature in the cast must match the Ping declaration in gGadgetEvents, with the object
// added in front. Label and buddy are lent for the call without an extra lock.
void RaisePing(REALobject o, int32_t n) {
    GadgetData* d = G(o);
    if (!d->onPing) return;
    using Ping = void (*)(REALobject, int32_t, REALstring, double, bool, REALobject);
    reinterpret_cast<Ping>(d->onPing)(o, n, d->label, n / 2.0, n % 2 == 0, d->buddy);
}

// ---- Gadget ----

void GadgetConstructor(REALobject o) {
    GadgetData* d = G(o);
    d->serial = ++gSerial;
    // The indexes follow the order of gGadgetEvents. All three handlers are stored before Opened
    // is raised, so a handler that calls Fire already finds onPing.
    d->onPing = HandlerOf(o, gGadgetEvents[0]);
    d->onOpened = HandlerOf(o, gGadgetEvents[1]);
    d->onClosed = HandlerOf(o, gGadgetEvents[2]);
    Raise0(d->onOpened, o);
}

void GadgetDestructor(REALobject o) {
    GadgetData* d = G(o);
    // Closed comes first, while label and buddy are still held, so its handler can read them. note
    // is not unlocked here because the host keeps it.
    Raise0(d->onClosed, o);
    UnlockString(d->label);
    UnlockObject(d->buddy);
    d->label = nullptr;
    d->buddy = nullptr;
}

int32_t GetCount(REALobject o, uintptr_t) { return G(o)->count; }
void SetCount(REALobject o, uintptr_t, int32_t v) { G(o)->count = v; }
float GetRatio(REALobject o, uintptr_t) { return G(o)->ratio; }
void SetRatio(REALobject o, uintptr_t, float v) { G(o)->ratio = v; }
// The caller receives a reference of its own, hence the lock; the field keeps the one it had.
REALstring GetLabel(REALobject o, uintptr_t) {
    LockString(G(o)->label);
    return G(o)->label;
}
// Locks the new string before unlocking the old. If both are the same string with one reference,
// the count goes 1, 2, 1; the other order would free it before it is stored.
void SetLabel(REALobject o, uintptr_t, REALstring v) {
    LockString(v);
    UnlockString(G(o)->label);
    G(o)->label = v;
}
REALobject GetBuddy(REALobject o, uintptr_t) {
    LockObject(G(o)->buddy);
    return G(o)->buddy;
}
void SetBuddy(REALobject o, uintptr_t, REALobject v) {
    LockObject(v);
    UnlockObject(G(o)->buddy);
    G(o)->buddy = v;
}

// Each Pick overload answers with its parameter types, so a script can tell which one the host
// chose.
REALstring Pick0(REALobject) { return Build("none"); }
REALstring PickInteger(REALobject, int32_t) { return Build("Integer"); }
REALstring PickDouble(REALobject, double) { return Build("Double"); }
REALstring PickString(REALobject, REALstring) { return Build("String"); }
REALstring PickBoolean(REALobject, bool) { return Build("Boolean"); }
REALstring PickGadget(REALobject, REALobject) { return Build("Gadget"); }
REALstring PickPair(REALobject, int32_t, REALstring) { return Build("Integer,String"); }
float Half(REALobject, float x) { return x / 2; }
// Returns a new string, never the argument itself; nil comes back as an empty string, unlike
// NilString, which returns null.
REALstring Echo(REALobject, REALstring s) { return Build(Bytes(s)); }
REALstring NilString(REALobject) { return nullptr; }
REALobject Itself(REALobject o) {
    LockObject(o);
    return o;
}
REALobject Same(REALobject, REALobject g) {
    LockObject(g);
    return g;
}
// The reference that comes with a new instance passes to the caller, so there is no extra lock as
// in Itself and Same.
REALobject Make(REALobject) { return Service<PluginNewInstanceProc>("PluginNewInstance")("Gadget"); }
void Fire(REALobject o, int32_t n) { RaisePing(o, n); }
// The queue's reference keeps the object alive until TSPoll has raised the event, even if the
// script drops it meanwhile.
void Later(REALobject o, int32_t n) {
    LockObject(o);
    gQueue.push_back({o, n});
}
// Keeping an object twice stores it twice, with one reference each; DropKept gives back both.
void Keep(REALobject o) {
    LockObject(o);
    gKept.push_back(o);
}
void Boom(REALobject) {
    REALobject e = Service<PluginNewInstanceProc>("PluginNewInstance")("OutOfBoundsException");
    if (!e) return;
    Service<RuntimeRaiseExceptionProc>("RuntimeRaiseException")(e);
    // Drops the reference from PluginNewInstance, and only after the raise, which still needs the
    // object.
    UnlockObject(e);
}

// ---- Widget ----

void WidgetConstructor(REALobject o) { W(o)->onSpun = HandlerOf(o, gWidgetEvents[0]); }
// Counts before raising, so the first Spun reports 1. The result comes from the local copy and
// stays the same even if the handler writes Turns.
int32_t Spin(REALobject o) {
    int32_t turns = ++W(o)->turns;
    if (W(o)->onSpun) reinterpret_cast<void (*)(REALobject, int32_t)>(W(o)->onSpun)(o, turns);
    return turns;
}

// The cast erases the signature, so the declaration text beside each function in the tables is
// what describes its parameters and must agree with them.
#define FN(f) reinterpret_cast<REALproc>(&f)
#define DIRECT REAL_DIRECT_ACCESS

// Entries with accessors leave the offset at 0; direct ones give the field's offset instead.
// Serial has no setter, which makes it read-only.
PropertyDefinition gGadgetProperties[] = {
    {nullptr, "Count", "Integer", 0, FN(GetCount), FN(SetCount), 0, nullptr, 0, nullptr},
    {nullptr, "Flag", "Boolean", 0, DIRECT, DIRECT, offsetof(GadgetData, flag), nullptr, 0, nullptr},
    {nullptr, "Ratio", "Single", 0, FN(GetRatio), FN(SetRatio), 0, nullptr, 0, nullptr},
    {nullptr, "Scale", "Double", 0, DIRECT, DIRECT, offsetof(GadgetData, scale), nullptr, 0, nullptr},
    {nullptr, "Serial", "Integer", 0, DIRECT, nullptr, offsetof(GadgetData, serial), nullptr, 0, nullptr},
    {nullptr, "Label", "String", 0, FN(GetLabel), FN(SetLabel), 0, nullptr, 0, nullptr},
    {nullptr, "Note", "String", 0, DIRECT, DIRECT, offsetof(GadgetData, note), nullptr, 0, nullptr},
    {nullptr, "Buddy", "Gadget", 0, FN(GetBuddy), FN(SetBuddy), 0, nullptr, 0, nullptr},
};

MethodDefinition gGadgetMethods[] = {
    {FN(Pick0), nullptr, "Pick as String"},
    {FN(PickInteger), nullptr, "Pick(n as Integer) as String"},
    {FN(PickDouble), nullptr, "Pick(x as Double) as String"},
    {FN(PickString), nullptr, "Pick(s as String) as String"},
    {FN(PickBoolean), nullptr, "Pick(b as Boolean) as String"},
    {FN(PickGadget), nullptr, "Pick(g as Gadget) as String"},
    {FN(PickPair), nullptr, "Pick(n as Integer, s as String) as String"},
    {FN(Half), nullptr, "Half(x as Single) as Single"},
    {FN(Echo), nullptr, "Echo(s as String) as String"},
    {FN(NilString), nullptr, "NilString() as String"},
    {FN(Itself), nullptr, "Itself() as Gadget"},
    {FN(Same), nullptr, "Same(g as Gadget) as Gadget"},
    {FN(Make), nullptr, "Make() as Gadget"},
    {FN(Fire), nullptr, "Fire(n as Integer)"},
    {FN(Later), nullptr, "Later(n as Integer)"},
    {FN(Keep), nullptr, "Keep"},
    {FN(Boom), nullptr, "Boom"},
};

// GadgetConstructor picks these by position, so a new event belongs at the end.
EventDefinition gGadgetEvents[] = {
    {"Ping(n as Integer, s as String, x as Double, even as Boolean, other as Gadget)", 0},
    {"Opened", 0},
    {"Closed", 0},
};

ClassDefinition gGadgetClass = {kPluginInterfaceVersion,
                                "Gadget",
                                nullptr,
                                sizeof(GadgetData),
                                0,
                                &GadgetConstructor,
                                &GadgetDestructor,
                                gGadgetProperties,
                                sizeof gGadgetProperties / sizeof gGadgetProperties[0],
                                gGadgetMethods,
                                sizeof gGadgetMethods / sizeof gGadgetMethods[0],
                                gGadgetEvents,
                                sizeof gGadgetEvents / sizeof gGadgetEvents[0],
                                nullptr,
                                0,
                                0,
                                0,
                                0};

PropertyDefinition gWidgetProperties[] = {
    {nullptr, "Turns", "Integer", 0, DIRECT, DIRECT, offsetof(WidgetData, turns), nullptr, 0, nullptr},
};
MethodDefinition gWidgetMethods[] = {{FN(Spin), nullptr, "Spin() as Integer"}};
EventDefinition gWidgetEvents[] = {{"Spun(turns as Integer)", 0}};

// Names Gadget as its superclass. There is no destructor because WidgetData owns no references.
ClassDefinition gWidgetClass = {kPluginInterfaceVersion,
                                "Widget",
                                "Gadget",
                                sizeof(WidgetData),
                                0,
                                &WidgetConstructor,
                                nullptr,
                                gWidgetProperties,
                                1,
                                gWidgetMethods,
                                1,
                                gWidgetEvents,
                                1,
                                nullptr,
                                0,
                                0,
                                0,
                                0};

// ---- SystemClass extension ----

int32_t GetAnswer(REALobject, uintptr_t) { return 42; }
REALstring Greet(REALobject, REALstring name) { return Build("hello, " + Bytes(name)); }

PropertyDefinition gSystemProperties[] = {
    {nullptr, "Answer", "Integer", 0, FN(GetAnswer), nullptr, 0, nullptr, 0, nullptr},
};
MethodDefinition gSystemMethods[] = {{FN(Greet), nullptr, "Greet(name as String) as String"}};
// An extension adds members to an existing class, so it has no data size, constructor or
// destructor.
ClassDefinition gSystemExtension = {kPluginInterfaceVersion,
                                    "SystemClass",
                                    nullptr,
                                    0,
                                    0,
                                    nullptr,
                                    nullptr,
                                    gSystemProperties,
                                    1,
                                    gSystemMethods,
                                    1,
                                    nullptr,
                                    0,
                                    nullptr,
                                    0,
                                    0,
                                    0,
                                    0};

// ---- Global methods ----

// One queued Ping per call, as the real plugin raises one event per TSPoll.
void TSPoll() {
    if (gQueue.empty()) return;
    // Copied and removed before the event is raised, so a handler may call Later or TSPoll itself
    // without disturbing this entry.
    Queued next = gQueue.front();
    gQueue.pop_front();
    RaisePing(next.object, next.n);
    // Unlocked only after the handler returns; this may be the last reference and run the
    // destructor.
    UnlockObject(next.object);
}
// Multiplies unsigned so that overflow wraps instead of being undefined: 2147483647 gives
// 4294967294, which is -2 as a signed value.
int32_t Twice(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) * 2u); }
REALstring Concat(REALstring a, REALstring b) { return Build(Bytes(a) + Bytes(b)); }
void DropKept() {
    std::vector<REALobject> kept;
    // Empties gKept first, because an unlock can run a destructor whose Closed handler calls Keep,
    // and that would change the vector during the loop.
    kept.swap(gKept);
    for (REALobject o : kept) UnlockObject(o);
}

MethodDefinition gGlobals[] = {
    {FN(TSPoll), nullptr, "TSPoll"},
    {FN(Twice), nullptr, "Twice(n as Integer) as Integer"},
    {FN(Concat), nullptr, "Concat(a as String, b as String) as String"},
    {FN(DropKept), nullptr, "DropKept"},
};

}  // namespace

// The resolver must be set before the first Service call, and Gadget is registered before Widget,
// which names it as superclass. The tables are passed by address. Only the class extension service
// is treated as optional: where the lookup gives null, the extension is left out.
void PluginMain(REALResolver resolver) {
    gResolver = resolver;
    Service<RegisterPluginVersionProc>("RegisterPluginVersion")(kPluginInterfaceVersion);
    auto registerClass = Service<PluginRegisterClassProc>("PluginRegisterClass");
    registerClass(&gGadgetClass);
    registerClass(&gWidgetClass);
    for (MethodDefinition& m : gGlobals) Service<PluginRegisterMethodProc>("PluginRegisterMethod")(&m);
    if (auto extend = Service<PluginRegisterClassExtensionProc>("PluginRegisterClassExtension"))
        extend(&gSystemExtension);
}

}  // namespace scriptfake
