/*
 * A small plugin that gives a host something of each kind to load and call: a class, a subclass,
 * an extension of SystemClass and global methods. An entry point stores the host's resolver,
 * through which the functions here look up services by name, and then registers the tables.
 * Instance data is found at an offset kept in the class definition, so objects are usable only
 * after registration. Strings and objects are counted by hand with lock and unlock. Events are
 * raised at once by Fire, or queued, also from another thread, and raised one at a time by TSPoll.
 */
#include "FakePlugin.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace fake {
namespace {

// Set by the entry points before they use a service. There is one slot, so after a second load the
// functions here call the host loaded last.
REALResolver gResolver = nullptr;

// Looks the service up on each call and keeps nothing. A null from the resolver stays null through
// the cast, which is how RegisterAll and Version notice a service the host does not offer.
template <class Proc>
Proc Svc(const char* name) {
    return reinterpret_cast<Proc>(gResolver(name));
}

// The result carries one reference that belongs to the caller, who either returns it to the host
// or unlocks it, as CallFired does. The length is passed explicitly, so zero bytes inside the text
// are kept.
REALstring Build(const std::string& bytes) {
    return Svc<REALBuildStringProc>("REALBuildString")(bytes.data(), static_cast<int32_t>(bytes.size()));
}
// This and the three helpers after it accept null and do nothing, so properties that are still nil
// need no test at the call.
void LockS(REALstring s) {
    if (s) Svc<REALLockStringProc>("REALLockString")(s);
}
void UnlockS(REALstring s) {
    if (s) Svc<REALUnlockStringProc>("REALUnlockString")(s);
}
void LockO(REALobject o) {
    if (o) Svc<REALLockObjectProc>("REALLockObject")(o);
}
void UnlockO(REALobject o) {
    if (o) Svc<REALUnlockObjectProc>("REALUnlockObject")(o);
}
// Null reads as empty. The text begins after the Pascal length byte, but its length comes from
// byteLength, because one byte cannot count beyond 255.
std::string Bytes(REALstring s) {
    if (!s) return {};
    auto* layout = reinterpret_cast<const REALstringLayout*>(s);
    return std::string(reinterpret_cast<const char*>(layout->pascalText + 1), layout->byteLength);
}

// Declared ahead because the accessors and constructors below read values from these tables, while
// the tables in turn point to those functions.
extern ClassDefinition gGadgetClass;
extern ClassDefinition gSubGadgetClass;
extern EventDefinition gGadgetEvents[];
extern EventDefinition gSubGadgetEvents[];

// The instance data lies hostWord bytes into the object. The offset is read from the definition on
// each call, so this works only for a Gadget, or a class derived from it, after registration.
GadgetData* G(REALobject o) {
    return reinterpret_cast<GadgetData*>(reinterpret_cast<char*>(o) + gGadgetClass.hostWord);
}
// A SubGadget has two blocks of data, its own, found here, and the Gadget's, found by G on the
// same object.
SubGadgetData* S(REALobject o) {
    return reinterpret_cast<SubGadgetData*>(reinterpret_cast<char*>(o) + gSubGadgetClass.hostWord);
}

// Null when the object has no handler for the event, so each caller tests the result before
// calling it.
REALproc Handler(REALobject o, const EventDefinition& e) {
    return Svc<GetEventInstanceProc>("GetEventInstance")(o, e.hostWord);
}

// Raises the exception and then drops the reference that came with the new instance. If the host
// cannot make one, nothing is raised.
void RaiseOutOfBounds() {
    REALobject e = Svc<PluginNewInstanceProc>("PluginNewInstance")("OutOfBoundsException");
    if (!e) return;
    Svc<RuntimeRaiseExceptionProc>("RuntimeRaiseException")(e);
    UnlockO(e);
}

// ---- Gadget ----

void GadgetConstructor(REALobject o) {
    // Logged before anything else, so an Open handler that writes to the same log comes after this
    // entry.
    Log().push_back("Gadget+");
    GadgetData* d = G(o);
    d->self = o;
    d->serial = 7;
    // The indices follow the order of gGadgetEvents: 0 is Fired, 1 is Open, 2 is Close. Reordering
    // that table without these lines would call a handler with the wrong arguments.
    d->onFired = Handler(o, gGadgetEvents[0]);
    d->onOpen = Handler(o, gGadgetEvents[1]);
    d->onClose = Handler(o, gGadgetEvents[2]);
    // Raised last, when the data is filled in and the handlers are stored, so the handler may
    // already use the object.
    if (d->onOpen) reinterpret_cast<void (*)(REALobject)>(d->onOpen)(o);
}

void GadgetDestructor(REALobject o) {
    Log().push_back("Gadget-");
    GadgetData* d = G(o);
    // Close comes before the references are dropped, so its handler can still read Name and Buddy.
    if (d->onClose) reinterpret_cast<void (*)(REALobject)>(d->onClose)(o);
    UnlockS(d->name);
    UnlockO(d->buddy);
    d->name = nullptr;
    d->buddy = nullptr;
}

REALstring GetName(REALobject o, uintptr_t) {
    // The caller receives a reference of its own, apart from the one the field keeps; without this
    // lock, its unlock would use up the field's.
    LockS(G(o)->name);
    return G(o)->name;
}
void SetName(REALobject o, uintptr_t, REALstring value) {
    // The new value is locked before the old one is unlocked. If both are the same string with one
    // reference, the count goes 1, 2, 1; the other way round it would reach 0 and the string would
    // be gone before it is stored.
    LockS(value);
    UnlockS(G(o)->name);
    G(o)->name = value;
}
// The parameter comes from the property's table entry. Scale has 0 there, so the stored value is
// returned unchanged.
float GetScale(REALobject o, uintptr_t param) { return G(o)->scale + static_cast<float>(param); }
void SetScale(REALobject o, uintptr_t, float value) { G(o)->scale = value; }
REALobject GetBuddy(REALobject o, uintptr_t) {
    LockO(G(o)->buddy);
    return G(o)->buddy;
}
void SetBuddy(REALobject o, uintptr_t, REALobject value) {
    // The same order as in SetName, for the same reason. The field holds a counted reference, so a
    // buddy lives at least as long as it is set here.
    LockO(value);
    UnlockO(G(o)->buddy);
    G(o)->buddy = value;
}
int32_t GetPosition(REALobject o, uintptr_t) { return G(o)->position; }
void SetPosition(REALobject o, uintptr_t, int32_t value) {
    // A negative value raises the exception and leaves the position as it was; zero is accepted.
    if (value < 0) return RaiseOutOfBounds();
    G(o)->position = value;
}

// Takes each kind of argument in one call and prints them all, so a misplaced one shows. With 1,
// true, 0.5, 0.25, "ab" and nil it gives "i=1 b=1 s=0.5 d=0.25 t=2:ab g=nil". The text is appended
// outside the fixed buffer, so its length is not limited by it.
REALstring Mix(REALobject, int32_t i, bool b, float s, double d, REALstring t, REALobject g) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "i=%d b=%d s=%g d=%g t=%zu:", i, b ? 1 : 0, static_cast<double>(s), d,
                  Bytes(t).size());
    std::string out = buffer + Bytes(t) + " g=" + (g ? Bytes(G(g)->name) : "nil");
    return Build(out);
}
// The three Ping functions share one name in the declarations, and their results tell which was
// chosen: no argument gives 100, 41 gives 42, "abc" gives 3.
int32_t Ping0(REALobject) { return 100; }
int32_t PingInt(REALobject, int32_t n) { return n + 1; }
int32_t PingString(REALobject, REALstring t) { return static_cast<int32_t>(Bytes(t).size()); }
double Half(REALobject, double d) { return d / 2; }
float Third(REALobject, float s) { return s / 3; }
bool IsFlag(REALobject o) { return G(o)->flag; }
// Writes the field that the Count property reads directly, so a value set here is seen through the
// property.
void SetCountRaw(REALobject o, int32_t n) { G(o)->count = n; }

// Does nothing without a handler. The text is built for this one call and unlocked after it, so a
// handler that wants to keep it needs its own reference; the buddy is passed as it is and may be
// nil.
void CallFired(REALobject o, int32_t code) {
    GadgetData* d = G(o);
    if (!d->onFired) return;
    REALstring text = Build("fired " + std::to_string(code));
    reinterpret_cast<void (*)(REALobject, int32_t, REALstring, REALobject)>(d->onFired)(o, code, text, d->buddy);
    UnlockS(text);
}
void Fire(REALobject o, int32_t code) { CallFired(o, code); }

// Events queued for TSPoll; each entry holds one reference to its object.
struct Queued {
    REALobject object;
    int32_t code;
};
std::mutex gQueueLock;
std::deque<Queued> gQueue;

// Raises nothing itself. The reference taken here keeps the object alive until TSPoll has raised
// the event and gives it back.
void Queue(REALobject o, int32_t code) {
    LockO(o);
    std::lock_guard<std::mutex> lock(gQueueLock);
    gQueue.push_back({o, code});
}
void QueueFromThread(REALobject o, int32_t code) {
    // Taken on the calling thread, before the new one starts, because the caller may let go of the
    // object as soon as this returns. The new thread then touches only the queue. It is detached,
    // so the entry may appear some time after the call.
    LockO(o);
    std::thread([o, code] {
        std::lock_guard<std::mutex> lock(gQueueLock);
        gQueue.push_back({o, code});
    }).detach();
}

// Makes a fresh Gadget through a class reference, where MakeGadget asks for one by name. Nothing
// is copied from the object it is called on.
REALobject Twin(REALobject) {
    REALclassRef cls = Svc<pluginObjectTypeProc>("pluginObjectType")("Gadget");
    return Svc<CreateInstanceProc>("CreateInstance")(cls);
}
void Fail(REALobject) { RaiseOutOfBounds(); }
// The built string is neither returned nor unlocked, so one reference to it is left when the call
// ends, and the caller gets nil.
REALstring Leak(REALobject) {
    Build("forgotten");
    return nullptr;
}
// Gives up a reference this call never took, so the object's count ends one lower than before.
void ReleaseSelf(REALobject o) { UnlockO(o); }

void SubConstructor(REALobject o) {
    Log().push_back("SubGadget+");
    // The starting level, and so what Deepen passes to the Deep event until the Level property is
    // changed.
    S(o)->level = 3;
    S(o)->onDeep = Handler(o, gSubGadgetEvents[0]);
}
void SubDestructor(REALobject) { Log().push_back("SubGadget-"); }
int32_t SubPing(REALobject) { return 200; }
void Deepen(REALobject o) {
    if (S(o)->onDeep) reinterpret_cast<void (*)(REALobject, int32_t)>(S(o)->onDeep)(o, S(o)->level);
}

// The cast removes the signature, so the compiler cannot compare a function with its declaration
// string. They must be matched by hand: methods take the object first, getters the object and the
// parameter, setters also the value, and global methods just their arguments.
#define FN(f) reinterpret_cast<REALproc>(&f)

// For direct access the number after the accessors is the field's offset in GadgetData; for a
// function it is the parameter passed to it. Serial has no setter and is therefore read-only.
PropertyDefinition gGadgetProperties[] = {
    {nullptr, "Name", "String", 0, FN(GetName), FN(SetName), 0, nullptr, 0, nullptr},
    {nullptr, "Count", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, offsetof(GadgetData, count), nullptr, 0,
     nullptr},
    {nullptr, "Ratio", "Double", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, offsetof(GadgetData, ratio), nullptr, 0,
     nullptr},
    {"Behavior", "Flag", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, offsetof(GadgetData, flag), nullptr, 0,
     nullptr},
    {nullptr, "Serial", "Integer", 0, REAL_DIRECT_ACCESS, nullptr, offsetof(GadgetData, serial), nullptr, 0, nullptr},
    {nullptr, "Scale", "Single", 0, FN(GetScale), FN(SetScale), 0, nullptr, 0, nullptr},
    {nullptr, "Buddy", "Gadget", 0, FN(GetBuddy), FN(SetBuddy), 0, nullptr, 0, nullptr},
    {nullptr, "Label", "String", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, offsetof(GadgetData, label), nullptr, 0,
     nullptr},
    {nullptr, "Position", "Integer", 0, FN(GetPosition), FN(SetPosition), 0, nullptr, 0, nullptr},
};

MethodDefinition gGadgetMethods[] = {
    {FN(Mix), nullptr, "Mix(i as Integer, b as Boolean, s as Single, d as Double, t as String, g as Gadget) as String"},
    {FN(Ping0), nullptr, "Ping as Integer"},
    {FN(PingInt), nullptr, "Ping(n as Integer) as Integer"},
    {FN(PingString), nullptr, "Ping(t as String) as Integer"},
    {FN(Half), nullptr, "Half(d as Double) as Double"},
    {FN(Third), nullptr, "Third(s as Single) as Single"},
    {FN(IsFlag), nullptr, "IsFlag() as Boolean"},
    {FN(SetCountRaw), nullptr, "SetCountRaw(n as Integer)"},
    {FN(Fire), nullptr, "Fire(code as Integer)"},
    {FN(Queue), nullptr, "Queue(code as Integer)"},
    {FN(QueueFromThread), nullptr, "QueueFromThread(code as Integer)"},
    {FN(Twin), nullptr, "Twin() as Gadget"},
    {FN(Fail), nullptr, "Fail"},
    {FN(Leak), nullptr, "Leak() as String"},
    {FN(ReleaseSelf), nullptr, "ReleaseSelf"},
};

// The constructor looks these up by position, so new events belong at the end.
EventDefinition gGadgetEvents[] = {
    {"Fired(code as Integer, text as String, other as Gadget)", 0},
    {"Open", 0},
    {"Close", 0},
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

PropertyDefinition gSubGadgetProperties[] = {
    {nullptr, "Level", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, offsetof(SubGadgetData, level), nullptr, 0,
     nullptr},
};
// Declares Ping without arguments again, answering 200 where Gadget answers 100. The two overloads
// with an argument are not repeated here.
MethodDefinition gSubGadgetMethods[] = {
    {FN(SubPing), nullptr, "Ping as Integer"},
    {FN(Deepen), nullptr, "Deepen"},
};
EventDefinition gSubGadgetEvents[] = {{"Deep(level as Integer)", 0}};

// The counts are written as plain numbers here, unlike those of Gadget, and must be changed along
// with the tables above.
ClassDefinition gSubGadgetClass = {kPluginInterfaceVersion,
                                   "SubGadget",
                                   "Gadget",
                                   sizeof(SubGadgetData),
                                   0,
                                   &SubConstructor,
                                   &SubDestructor,
                                   gSubGadgetProperties,
                                   1,
                                   gSubGadgetMethods,
                                   2,
                                   gSubGadgetEvents,
                                   1,
                                   nullptr,
                                   0,
                                   0,
                                   0,
                                   0};

// ---- SystemClass extension ----

int32_t GetAnswer(REALobject, uintptr_t param) { return static_cast<int32_t>(param); }
int32_t Twice(REALobject, int32_t n) { return 2 * n; }
REALobject MakeGadget(REALobject) { return Svc<PluginNewInstanceProc>("PluginNewInstance")("Gadget"); }

// Answer passes its table parameter to GetAnswer, which returns it: 42. Hits is accessed directly
// at offset 0, the one int32_t that the extension reserves as its data.
PropertyDefinition gSystemProperties[] = {
    {nullptr, "Answer", "Integer", 0, FN(GetAnswer), nullptr, 42, nullptr, 0, nullptr},
    {nullptr, "Hits", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, 0, nullptr, 0, nullptr},
};
MethodDefinition gSystemMethods[] = {
    {FN(Twice), nullptr, "Twice(n as Integer) as Integer"},
    {FN(MakeGadget), nullptr, "MakeGadget() as Gadget"},
};
ClassDefinition gSystemExtension = {kPluginInterfaceVersion,
                                    "SystemClass",
                                    nullptr,
                                    sizeof(int32_t),
                                    0,
                                    nullptr,
                                    nullptr,
                                    gSystemProperties,
                                    2,
                                    gSystemMethods,
                                    2,
                                    nullptr,
                                    0,
                                    nullptr,
                                    0,
                                    0,
                                    0,
                                    0};

// ---- Global methods ----

// Wraps as the host language's Integer does.
int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// Builds a new string from the bytes instead of returning the argument, so the result has a
// reference of its own.
REALstring Echo(REALstring s) { return Build(Bytes(s)); }
// The Pascal length byte itself, with -1 for nil, so that nil and an empty string, which gives 0,
// can be told apart.
int32_t LengthByte(REALstring s) { return s ? reinterpret_cast<const REALstringLayout*>(s)->pascalText[0] : -1; }
// Copies up to the first zero byte, so a text with a zero inside comes back shortened.
REALstring CString(REALstring s) { return Build(Svc<StringGetCStringProc>("StringGetCString")(s)); }
double Version() {
    auto f = Svc<REALGetRBVersionProc>("REALGetRBVersion");
    return f ? f() : 0.0;
}
bool Running() { return Svc<REALinRuntimeProc>("REALinRuntime")(); }

// Raises at most one event per call, the oldest, and does nothing when the queue is empty.
void TSPoll() {
    Queued next{};
    {
        std::lock_guard<std::mutex> lock(gQueueLock);
        if (gQueue.empty()) return;
        next = gQueue.front();
        gQueue.pop_front();
    }
    // Called after the lock is released: a handler may queue another event, and taking the same
    // mutex twice on one thread would not work. The unlock that follows may drop the last
    // reference and run the destructor, so it stays outside as well.
    CallFired(next.object, next.code);
    UnlockO(next.object);
}

void LockFromThread(REALstring s) {
    // Looked up on the calling thread, so the lock itself is the one host call made on the other.
    // The join means it has happened by the time this returns, and the string then has one
    // reference more.
    auto lock = Svc<REALLockStringProc>("REALLockString");
    std::thread([lock, s] { lock(s); }).join();
}
// Drops two references without having taken any, so the count ends two lower than the caller left
// it.
void UnlockTwice(REALstring s) {
    UnlockS(s);
    UnlockS(s);
}
void UnlockObjectTwice(REALobject g) {
    UnlockO(g);
    UnlockO(g);
}

// RegisterAll registers the first entry before the classes and the rest after them, so changing
// what stands first changes the order the host sees.
MethodDefinition gGlobals[] = {
    {FN(Add), nullptr, "Add(a as Integer, b as Integer) as Integer"},
    {FN(Echo), nullptr, "Echo(s as String) as String"},
    {FN(LengthByte), nullptr, "LengthByte(s as String) as Integer"},
    {FN(CString), nullptr, "CString(s as String) as String"},
    {FN(Version), nullptr, "Version() as Double"},
    {FN(Running), nullptr, "Running() as Boolean"},
    {FN(TSPoll), nullptr, "TSPoll"},
    {FN(LockFromThread), nullptr, "LockFromThread(s as String)"},
    {FN(UnlockTwice), nullptr, "UnlockTwice(s as String)"},
    {FN(UnlockObjectTwice), nullptr, "UnlockObjectTwice(g as Gadget)"},
};

// Names a parent that is not registered here; BadPluginMain is what uses it.
ClassDefinition gOrphanClass = {kPluginInterfaceVersion,
                                "Orphan",
                                "NoSuchParent",
                                4,
                                0,
                                nullptr,
                                nullptr,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                0,
                                0,
                                0};

void RegisterAll() {
    Svc<RegisterPluginVersionProc>("RegisterPluginVersion")(kPluginInterfaceVersion);
    auto registerMethod = Svc<PluginRegisterMethodProc>("PluginRegisterMethod");
    auto registerClass = Svc<PluginRegisterClassProc>("PluginRegisterClass");
    // One method goes before the classes and the others after, so the host receives the kinds
    // mixed. Gadget comes before SubGadget, which names it as its parent.
    registerMethod(&gGlobals[0]);
    registerClass(&gGadgetClass);
    registerClass(&gSubGadgetClass);
    for (size_t i = 1; i < sizeof gGlobals / sizeof gGlobals[0]; ++i) registerMethod(&gGlobals[i]);
    // The one service treated as optional here: a host without it still gets everything above.
    if (auto extend = Svc<PluginRegisterClassExtensionProc>("PluginRegisterClassExtension")) extend(&gSystemExtension);
}

}  // namespace

// Created on first use and kept for the life of the process, so entries from several hosts add up
// until a caller clears them through the reference.
std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
}

void PluginMain(REALResolver resolver) {
    // Must come first, since each registration looks its service up through it.
    gResolver = resolver;
    RegisterAll();
}

// Registers the version and the class with the unknown parent, and nothing else, so whatever the
// host reports concerns that class.
void BadPluginMain(REALResolver resolver) {
    gResolver = resolver;
    Svc<RegisterPluginVersionProc>("RegisterPluginVersion")(kPluginInterfaceVersion);
    Svc<PluginRegisterClassProc>("PluginRegisterClass")(&gOrphanClass);
}

}  // namespace fake
