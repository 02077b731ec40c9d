/*
 * Emulates a plugin host in one process. Load registers three built-in classes and passes Resolve
 * to the plugin's entry, which looks services up by name and registers classes, methods and events
 * into the shared State. Later calls go out between BeginCall and EndCall, and events come back
 * through a table of generated handlers into Raise and the test's callback. Objects and strings
 * are counted records that stay in State's maps after their end, so each handle can be checked by
 * address before it is used. Load has to run first, because it sets the script thread that Enter
 * compares against.
 */
#include "MiniHost.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace mini {
namespace {

constexpr uint32_t kObjectMagic = 0x4F424A21;
constexpr uintptr_t kHeaderSize = 64;  // an object's header; class blocks follow

// Rounds v up to the next multiple of a: Align(84, 16) is 99 / 16 * 16 = 96, and a v that is
// already a multiple stays as it is.
uintptr_t Align(uintptr_t v, uintptr_t a) { return (v + a - 1) / a * a; }

// An object: this header, then each class's block. Headers are never freed,
// so a late use of a destroyed object is recognised by its address.
struct ObjectHeader {
    uint32_t magic;
    // Stays true while destructors run, so they can still pass the object to services although
    // refs is already 0.
    bool alive;
    // Set for the length of Destroy, so a lock and unlock made by a destructor cannot start a
    // second Destroy.
    bool dying;
    bool handlers;  // made by the test: every event has a handler
    ClassInfo* cls;
    int32_t refs;
    uint64_t serial;
};
// The first class block starts at kHeaderSize, so a larger header would overlap the plugin's data.
static_assert(sizeof(ObjectHeader) <= kHeaderSize);

// The record outlives its text: the last unlock frees the text and clears alive, while the record
// stays in State's map so that a late use is recognised.
struct StringRec {
    REALstringLayout layout;  // first, so the handle is its address
    int32_t refs;
    uint64_t serial;
    bool alive;
    bool keptByPlugin;
    // Owned by the record: one length byte, then the bytes, then a zero.
    unsigned char* text;
};

// The order matters: GetEventInstance uses the value as the column in kHandlers, so it must match
// the order of the entries in MakeHandlers.
enum class Signature { None, Integer, IntegerInteger, Object };

struct EventRec {
    ClassInfo* owner;
    std::string name;
    Signature signature;
};

struct State {
    std::thread::id scriptThread;
    bool loading = false;
    int32_t pluginVersion = 0;
    std::vector<std::string> log;
    // Owns the classes. Each sits in its own allocation, so the raw pointers in byName, in object
    // headers and in class handles stay valid as the vector grows.
    std::vector<std::unique_ptr<ClassInfo>> classes;
    std::map<std::string, ClassInfo*> byName;
    std::map<std::string, MethodInfo> globals;
    std::vector<EventRec> events;           // index + 1 is an event's host word
    // Only the keys of this map and the next are used; the bool carries nothing.
    std::map<ObjectHeader*, bool> objects;  // every object ever made
    std::map<StringRec*, bool> strings;     // every string ever made
    // One counter numbers objects and strings alike, so a single baseline value splits both into
    // older and newer.
    uint64_t serial = 0;
    uint64_t baseline = 0;
    REALobject system = nullptr;
    // Each entry holds one reference, taken in SvcRuntimeRaiseException.
    std::vector<REALobject> raised;  // exceptions of the current call
    int callDepth = 0;
    std::function<void(const Event&)> onEvent;
    std::string handlerFailure;
};

// The state is made on first use and never deleted, so an Obj or Str destroyed during static
// destruction can still reach it.
State& S() {
    static State* state = new State();
    return *state;
}

// Until Load has stored the script thread, the stored id matches no running thread and every call
// through here is fatal.
void Enter(const char* service) {
    if (std::this_thread::get_id() != S().scriptThread)
        Fatal(std::string(service) + " called from a thread other than the script's");
}

ObjectHeader* LiveObject(REALobject object, const char* service) {
    auto* h = reinterpret_cast<ObjectHeader*>(object);
    if (!object) Fatal(std::string(service) + ": null object");
    // The address is looked up before anything is read through it, so a foreign pointer ends in a
    // message and not in a stray read.
    if (!S().objects.count(h)) Fatal(std::string(service) + ": not a host object");
    // Both conditions are needed: during Destroy refs is 0 but alive is true, and after Destroy a
    // reference taken meanwhile leaves refs above 0. Both cases must still pass.
    if (!h->alive && h->refs <= 0)
        Fatal(std::string(service) + ": " + h->cls->name + " object used after it was released");
    return h;
}

// A null handle is not in the map and is fatal here, so callers that allow null test for it first.
StringRec* LiveString(REALstring string, const char* service) {
    auto* r = reinterpret_cast<StringRec*>(string);
    if (!S().strings.count(r)) Fatal(std::string(service) + ": not a host string");
    if (!r->alive) Fatal(std::string(service) + ": string released more often than it was locked");
    return r;
}

// Returns a string with one reference, which belongs to the caller. The two extra bytes hold the
// length in front and the zero behind: "abc" takes 5 bytes, 3 'a' 'b' 'c' 0.
REALstring BuildString(const char* bytes, size_t length) {
    auto* r = new StringRec{};
    r->text = static_cast<unsigned char*>(std::malloc(length + 2));
    if (!r->text) Fatal("out of memory");
    // One byte cannot hold more than 255, so a text of 300 bytes stores 255 here and its real
    // length in layout.byteLength.
    r->text[0] = static_cast<unsigned char>(length > 255 ? 255 : length);
    // REALBuildString lets null bytes through when the length is 0, and memcpy must not be given a
    // null pointer.
    if (length) std::memcpy(r->text + 1, bytes, length);
    r->text[length + 1] = 0;
    r->layout.pascalText = r->text;
    r->layout.byteLength = length;
    r->refs = 1;
    r->serial = ++S().serial;
    r->alive = true;
    S().strings[r] = true;
    return reinterpret_cast<REALstring>(r);
}

void LockString(REALstring s, const char* service) { LiveString(s, service)->refs++; }

void UnlockString(REALstring s, const char* service) {
    StringRec* r = LiveString(s, service);
    if (--r->refs > 0) return;
    r->alive = false;
    std::free(r->text);
    r->text = nullptr;
    r->layout.pascalText = nullptr;
}

void Destroy(ObjectHeader* h);

void LockObject(REALobject o, const char* service) { LiveObject(o, service)->refs++; }

void UnlockObject(REALobject o, const char* service) {
    ObjectHeader* h = LiveObject(o, service);
    // Reached when a destructor unlocks its own object without having locked it: refs is 0 then,
    // but the object still counts as alive.
    if (h->refs <= 0) Fatal(std::string(service) + ": " + h->cls->name + " released more often than it was locked");
    if (--h->refs > 0) return;
    // For an object already destroyed this drops a leftover reference and nothing more.
    if (h->alive && !h->dying) Destroy(h);
}

// Returns an object with one reference for the caller. The allocation runs to the end of the most
// derived class's block, which includes the blocks of all its supers.
REALobject NewObject(ClassInfo* cls, bool handlers) {
    size_t size = cls->BlockEnd();
    // Zeroed memory matters: direct String and object fields start as null, and Destroy skips null
    // fields.
    auto* h = static_cast<ObjectHeader*>(std::calloc(1, size));
    if (!h) Fatal("out of memory");
    h->magic = kObjectMagic;
    h->alive = true;
    h->handlers = handlers;
    h->cls = cls;
    h->refs = 1;
    h->serial = ++S().serial;
    S().objects[h] = true;
    std::vector<ClassInfo*> chain;
    for (ClassInfo* c = cls; c; c = c->super) {
        chain.push_back(c);
        // Supers are counted too, so extension data is also refused for a class that has only had
        // instances of a subclass. The count is not lowered when an object is destroyed.
        c->instances++;
    }
    auto object = reinterpret_cast<REALobject>(h);
    // The chain was gathered derived first, so walking it backwards constructs the base first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->constructor) (*it)->constructor(object);
    return object;
}

// Destructors run derived first; the host then drops what its direct String
// and object fields hold. A reference taken meanwhile keeps the header only.
void Destroy(ObjectHeader* h) {
    h->dying = true;
    auto object = reinterpret_cast<REALobject>(h);
    for (ClassInfo* c = h->cls; c; c = c->super)
        if (c->destructor) c->destructor(object);
    for (ClassInfo* c = h->cls; c; c = c->super)
        for (const PropInfo& p : c->properties) {
            // Fields behind a getter function are left to the plugin's own destructor; the host
            // knows the place of direct ones only.
            if (p.def->getter != REAL_DIRECT_ACCESS) continue;
            bool isString = p.type == "String";
            // A type name counts as an object type when a class of that name is registered.
            bool isObject = !isString && FindClass(p.type) != nullptr;
            if (!isString && !isObject) continue;
            void* value = nullptr;
            char* at = reinterpret_cast<char*>(h) + p.block + p.def->param;
            std::memcpy(&value, at, sizeof value);
            // The field is cleared before its reference is dropped, so code run by that unlock, or
            // a second property over the same bytes, finds null and does not release it twice.
            std::memset(at, 0, sizeof value);
            if (isString && value) UnlockString(static_cast<REALstring>(value), "host (direct field)");
            if (isObject && value) UnlockObject(static_cast<REALobject>(value), "host (direct field)");
        }
    // Cleared last, since the destructors above may pass this object to services, and LiveObject
    // would refuse it with refs at 0.
    h->alive = false;
    h->dying = false;
}

// Picks the handler type by counting what follows each " as ". "E(i as Integer)" gives the
// parameter text "i as Integer", one integer and no object, hence Signature::Integer. No brackets
// or empty ones give None, and a mix with no matching handler is fatal at registration.
Signature SignatureOf(const std::string& declaration) {
    size_t open = declaration.find('(');
    if (open == std::string::npos) return Signature::None;
    std::string params = declaration.substr(open + 1, declaration.find(')') - open - 1);
    if (params.empty()) return Signature::None;
    int integers = 0, objects = 0;
    size_t at = 0;
    while ((at = params.find(" as ", at)) != std::string::npos) {
        at += 4;
        size_t end = params.find_first_of(",)", at);
        std::string type = params.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The comparison is exact; every other type name is counted as an object.
        if (type == "Integer") ++integers;
        else ++objects;
    }
    if (integers == 1 && objects == 0) return Signature::Integer;
    if (integers == 2 && objects == 0) return Signature::IntegerInteger;
    if (integers == 0 && objects == 1) return Signature::Object;
    Fatal("the smoke host has no handler for events like \"" + declaration + "\"");
}

// Cuts at the first space or bracket, so "Error(code as Integer)" gives "Error"; without either,
// the whole text is the name.
std::string NameOf(const std::string& declaration) {
    size_t end = declaration.find_first_of(" (");
    return declaration.substr(0, end);
}

// All handler entries end here. The index comes from the entry itself, and the receiver's class is
// checked against the event's owner, so a handler used on an unrelated object is fatal.
void Raise(size_t index, REALobject object, int32_t a, int32_t b, REALobject arg) {
    Enter("an event handler");
    const EventRec& e = S().events.at(index);
    ObjectHeader* h = LiveObject(object, "an event handler");
    if (!h->cls->IsA(e.owner)) Fatal("event " + e.name + " raised on a " + h->cls->name);
    if (arg) LiveObject(arg, "an event handler's argument");
    Event event{object, e.name, a, b, arg};
    if (S().onEvent) S().onEvent(event);
}

// One handler entry per event, of the type its declaration gives.
constexpr size_t kMaxEvents = 128;
// The plugin calls a handler with the event's own arguments and no event number, so the number has
// to be part of the function: each index gets its own instance.
template <size_t I>
void HandlerNone(REALobject o) {
    Raise(I, o, 0, 0, nullptr);
}
template <size_t I>
void HandlerInteger(REALobject o, int32_t a) {
    Raise(I, o, a, 0, nullptr);
}
template <size_t I>
void HandlerIntegerInteger(REALobject o, int32_t a, int32_t b) {
    Raise(I, o, a, b, nullptr);
}
template <size_t I>
void HandlerObject(REALobject o, REALobject arg) {
    Raise(I, o, 0, 0, arg);
}

// Expands to one row per event index with four entries each, 128 * 4 = 512 functions. The row is
// the index in State's events, the column the Signature.
template <size_t... I>
std::array<std::array<REALproc, 4>, kMaxEvents> MakeHandlers(std::index_sequence<I...>) {
    return {
        {{reinterpret_cast<REALproc>(&HandlerNone<I>), reinterpret_cast<REALproc>(&HandlerInteger<I>),
          reinterpret_cast<REALproc>(&HandlerIntegerInteger<I>), reinterpret_cast<REALproc>(&HandlerObject<I>)}...}};
}
const auto kHandlers = MakeHandlers(std::make_index_sequence<kMaxEvents>());

ClassInfo* NewClass(const std::string& name, ClassInfo* super, uint32_t dataSize) {
    auto cls = std::make_unique<ClassInfo>();
    cls->name = name;
    cls->super = super;
    cls->dataSize = dataSize;
    // The block starts where the super's block ends at this moment, so the super must be
    // registered before its subclasses.
    cls->dataOffset = super ? super->BlockEnd() : kHeaderSize;
    ClassInfo* raw = cls.get();
    S().byName[name] = raw;
    S().classes.push_back(std::move(cls));
    return raw;
}

// Shared by classes and extensions; block is the offset of this record's own data, which for an
// extension differs from the class's dataOffset.
void AddMembers(ClassInfo* cls, ClassDefinition* def, uintptr_t block) {
    if (def->propertyCount && !def->properties) Fatal(cls->name + ": properties missing");
    if (def->methodCount && !def->methods) Fatal(cls->name + ": methods missing");
    if (def->eventCount && !def->events) Fatal(cls->name + ": events missing");
    for (uint32_t i = 0; i < def->propertyCount; ++i) {
        PropertyDefinition* p = &def->properties[i];
        if (!p->name || !p->type) Fatal(cls->name + ": a property without a name or type");
        if (p->getter == REAL_DIRECT_ACCESS && p->param + 4 > def->dataSize && def->dataSize > 0)
            Fatal(cls->name + "." + p->name + ": direct field outside the instance data");
        // The definition is kept by pointer, because Get, Set and Destroy read its getter, setter
        // and param later. The plugin's property table therefore has to stay in place.
        cls->properties.push_back(PropInfo{p, p->name, p->type, block});
    }
    for (uint32_t i = 0; i < def->methodCount; ++i) {
        MethodDefinition* m = &def->methods[i];
        if (!m->declaration || !m->function) Fatal(cls->name + ": a method without a declaration or entry");
        cls->methods.push_back(MethodInfo{m->declaration, m->function});
    }
    for (uint32_t i = 0; i < def->eventCount; ++i) {
        EventDefinition* e = &def->events[i];
        if (!e->declaration) Fatal(cls->name + ": an event without a declaration");
        // kHandlers has one row per event, so an event past the limit would have no entry.
        if (S().events.size() >= kMaxEvents) Fatal("too many events for the smoke host");
        S().events.push_back(EventRec{cls, NameOf(e->declaration), SignatureOf(e->declaration)});
        // Taken after the push, so the first event gets 1 and 0 stays free to mean no event.
        e->hostWord = S().events.size();
        cls->events.push_back(NameOf(e->declaration));
    }
}

// ---- The services ----

extern "C" {

void SvcRegisterPluginVersion(int32_t version) {
    Enter("RegisterPluginVersion");
    if (!S().loading) Fatal("RegisterPluginVersion after the entry returned");
    if (S().pluginVersion != 0) Fatal("RegisterPluginVersion called twice");
    S().pluginVersion = version;
    S().log.push_back("version " + std::to_string(version));
}

void SvcPluginRegisterClass(ClassDefinition* def) {
    Enter("PluginRegisterClass");
    if (!S().loading) Fatal("PluginRegisterClass after the entry returned");
    if (!def || !def->name) Fatal("PluginRegisterClass: a class without a name");
    if (def->version != kPluginInterfaceVersion) Fatal(std::string("class ") + def->name + ": record version");
    if (FindClass(def->name)) Fatal(std::string("class ") + def->name + " registered twice");
    // A null super name means "Object", which Load has registered before the entry runs.
    ClassInfo* super = FindClass(def->superName ? def->superName : "Object");
    if (!super) Fatal(std::string("class ") + def->name + ": unknown super class");
    ClassInfo* cls = NewClass(def->name, super, def->dataSize);
    cls->constructor = def->constructor;
    cls->destructor = def->destructor;
    // Tells the plugin where its data begins, counted from the start of the object.
    def->hostWord = cls->dataOffset;
    AddMembers(cls, def, cls->dataOffset);
    S().log.push_back(std::string("class ") + def->name);
}

// Appends the extension's data to the class's own. A class at 64 with 20 bytes puts the extension
// at Align(84, 8) = 88; 12 bytes of data then make dataSize 24 + 12 = 36.
void SvcPluginRegisterClassExtension(ClassDefinition* def) {
    Enter("PluginRegisterClassExtension");
    if (!S().loading) Fatal("PluginRegisterClassExtension after the entry returned");
    if (!def || !def->name) Fatal("PluginRegisterClassExtension: no class name");
    ClassInfo* cls = FindClass(def->name);
    if (!cls) Fatal(std::string("extension of an unknown class ") + def->name);
    if (def->constructor || def->destructor) Fatal("an extension with a constructor or destructor");
    uintptr_t offset = Align(cls->dataOffset + cls->dataSize, 8);
    if (def->dataSize > 0) {
        // Objects already made were allocated with the old size and have no room for the new data.
        if (cls->instances > 0) Fatal("extension data added to a class with instances");
        cls->dataSize = static_cast<uint32_t>(offset - cls->dataOffset) + def->dataSize;
    }
    def->hostWord = offset;
    AddMembers(cls, def, offset);
    S().log.push_back(std::string("extension ") + def->name);
}

void SvcPluginRegisterMethod(MethodDefinition* def) {
    Enter("PluginRegisterMethod");
    if (!S().loading) Fatal("PluginRegisterMethod after the entry returned");
    if (!def || !def->declaration || !def->function) Fatal("PluginRegisterMethod: an incomplete record");
    // Keyed by the whole declaration; registering the same one again replaces the earlier entry.
    S().globals[def->declaration] = MethodInfo{def->declaration, def->function};
    S().log.push_back(std::string("method ") + def->declaration);
}

double SvcREALGetRBVersion() {
    Enter("REALGetRBVersion");
    if (S().loading) S().log.push_back("read host version");
    return 5.0;
}

bool SvcREALinRuntime() {
    Enter("REALinRuntime");
    return true;
}

REALstring SvcREALBuildString(const char* bytes, int32_t length) {
    Enter("REALBuildString");
    if (length < 0) Fatal("REALBuildString: negative length");
    if (!bytes && length > 0) Fatal("REALBuildString: null bytes");
    return BuildString(bytes, static_cast<size_t>(length));
}

// Returns a pointer into the host's own text, past the length byte. It stays valid until the last
// reference to the string is dropped.
const char* SvcStringGetCString(REALstring string) {
    Enter("StringGetCString");
    if (!string) return "";
    return reinterpret_cast<const char*>(LiveString(string, "StringGetCString")->text + 1);
}

void SvcREALLockString(REALstring s) {
    Enter("REALLockString");
    if (s) LockString(s, "REALLockString");
}

void SvcREALUnlockString(REALstring s) {
    Enter("REALUnlockString");
    if (s) UnlockString(s, "REALUnlockString");
}

void SvcREALLockObject(REALobject o) {
    Enter("REALLockObject");
    if (o) LockObject(o, "REALLockObject");
}

void SvcREALUnlockObject(REALobject o) {
    Enter("REALUnlockObject");
    if (o) UnlockObject(o, "REALUnlockObject");
}

REALproc SvcGetEventInstance(REALobject object, uintptr_t word) {
    Enter("GetEventInstance");
    ObjectHeader* h = LiveObject(object, "GetEventInstance");
    if (word == 0 || word > S().events.size()) Fatal("GetEventInstance: not an event's host word");
    const EventRec& e = S().events[word - 1];
    if (!h->cls->IsA(e.owner)) Fatal("GetEventInstance: a " + h->cls->name + " has no event " + e.name);
    // Only objects made through New carry handlers; for those made by the plugin or by Load the
    // answer is null.
    if (!h->handlers) return nullptr;
    return kHandlers[word - 1][static_cast<size_t>(e.signature)];
}

// An unknown class gives null, while a null name is fatal. The new object's one reference goes to
// the caller.
REALobject SvcPluginNewInstance(const char* className) {
    Enter("PluginNewInstance");
    if (!className) Fatal("PluginNewInstance: null class name");
    ClassInfo* cls = FindClass(className);
    return cls ? NewObject(cls, false) : nullptr;
}

// The handle is the ClassInfo pointer itself, or null for an unknown name.
REALclassRef SvcpluginObjectType(const char* className) {
    Enter("pluginObjectType");
    if (!className) Fatal("pluginObjectType: null class name");
    return reinterpret_cast<REALclassRef>(FindClass(className));
}

REALobject SvcCreateInstance(REALclassRef classRef) {
    Enter("CreateInstance");
    if (!classRef) return nullptr;
    auto* cls = reinterpret_cast<ClassInfo*>(classRef);
    bool known = false;
    // Compares addresses with the owned classes, so a wrong handle is caught before it is read.
    for (auto& c : S().classes) known = known || c.get() == cls;
    if (!known) Fatal("CreateInstance: not a class handle");
    return NewObject(cls, false);
}

// Records the exception and returns to the plugin, without unwinding anything. The reference taken
// here keeps the object until TakeRaised hands it on or the next outermost BeginCall drops it.
void SvcRuntimeRaiseException(REALobject exception) {
    Enter("RuntimeRaiseException");
    if (!exception) return;
    if (S().callDepth == 0) Fatal("RuntimeRaiseException outside a call from the host");
    LockObject(exception, "RuntimeRaiseException");
    S().raised.push_back(exception);
}

struct Service {
    const char* name;
    void* entry;
};

#define SERVICE(name, function) \
    { name, reinterpret_cast<void*>(&function) }
const Service kServices[] = {
    SERVICE("RegisterPluginVersion", SvcRegisterPluginVersion),
    SERVICE("PluginRegisterClass", SvcPluginRegisterClass),
    SERVICE("PluginRegisterClassExtension", SvcPluginRegisterClassExtension),
    SERVICE("PluginRegisterMethod", SvcPluginRegisterMethod),
    SERVICE("REALGetRBVersion", SvcREALGetRBVersion),
    SERVICE("REALinRuntime", SvcREALinRuntime),
    SERVICE("REALBuildString", SvcREALBuildString),
    SERVICE("StringGetCString", SvcStringGetCString),
    SERVICE("REALLockString", SvcREALLockString),
    SERVICE("REALUnlockString", SvcREALUnlockString),
    SERVICE("REALLockObject", SvcREALLockObject),
    SERVICE("REALUnlockObject", SvcREALUnlockObject),
    SERVICE("GetEventInstance", SvcGetEventInstance),
    SERVICE("PluginNewInstance", SvcPluginNewInstance),
    SERVICE("pluginObjectType", SvcpluginObjectType),
    SERVICE("CreateInstance", SvcCreateInstance),
    SERVICE("RuntimeRaiseException", SvcRuntimeRaiseException),
};
#undef SERVICE

// Handed to the plugin's entry. The match is exact, and an unknown name gives null and is not
// fatal, so the plugin can find out that a service is absent.
void* Resolve(const char* name) {
    Enter("the resolver");
    if (!name) return nullptr;
    for (const Service& s : kServices)
        if (std::strcmp(s.name, name) == 0) return s.entry;
    return nullptr;
}

}  // extern "C"

}  // namespace

void Fatal(const std::string& message) {
    std::fprintf(stdout, "FATAL: %s\n", message.c_str());
    std::fflush(stdout);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the flush
    // before it.
    std::_Exit(2);
}

// Throws where Fatal would end the process, so a caller can catch the Failure and go on.
void Check(bool condition, const std::string& message) {
    if (!condition) throw Failure{message};
}

uintptr_t ClassInfo::BlockEnd() const { return Align(dataOffset + dataSize, 16); }

bool ClassInfo::IsA(const ClassInfo* other) const {
    for (const ClassInfo* c = this; c; c = c->super)
        if (c == other) return true;
    return false;
}

// The order counts: the thread is stored before any service can run, and the built-in classes
// exist before the entry, which may derive from them or extend them.
void Load(const char* path) {
    S().scriptThread = std::this_thread::get_id();
    ClassInfo* object = NewClass("Object", nullptr, 0);
    NewClass("SystemClass", object, 0);
    NewClass("OutOfBoundsException", object, 0);
    HMODULE library = LoadLibraryA(path);
    if (!library) Fatal(std::string("LoadLibrary ") + path + " failed: error " + std::to_string(GetLastError()));
    auto entry = reinterpret_cast<REALPluginMainProc>(
        reinterpret_cast<void*>(GetProcAddress(library, "REALPluginMain")));
    if (!entry) Fatal("the library exports no REALPluginMain");
    S().loading = true;
    entry(&Resolve);
    S().loading = false;
    if (S().pluginVersion != kPluginInterfaceVersion) Fatal("the plugin did not announce interface version 5");
    // Made after the entry, since an extension with data is refused once SystemClass has an
    // instance.
    S().system = NewObject(FindClass("SystemClass"), false);
    // Leaves the system object and whatever the entry made out of later leak reports.
    MarkBaseline();
}

const std::vector<std::string>& RegistrationLog() { return S().log; }

ClassInfo* FindClass(const std::string& name) {
    auto it = S().byName.find(name);
    return it == S().byName.end() ? nullptr : it->second;
}

const MethodInfo* FindGlobal(const std::string& declaration) {
    auto it = S().globals.find(declaration);
    return it == S().globals.end() ? nullptr : &it->second;
}

// Searches from the class upwards, so a subclass's method hides one with the same declaration in a
// super.
const MethodInfo* FindMethod(const ClassInfo* cls, const std::string& declaration) {
    for (const ClassInfo* c = cls; c; c = c->super)
        for (const MethodInfo& m : c->methods)
            if (m.declaration == declaration) return &m;
    return nullptr;
}

const PropInfo* FindProperty(const ClassInfo* cls, const std::string& name) {
    for (const ClassInfo* c = cls; c; c = c->super)
        for (const PropInfo& p : c->properties)
            if (p.name == name) return &p;
    return nullptr;
}

ClassInfo* ClassOf(REALobject object) { return LiveObject(object, "the smoke host")->cls; }

void AddStringReference(REALstring s) {
    if (s) LockString(s, "the smoke host");
}

void BeginCall() {
    Enter("a call into the plugin");
    // Only the outermost call drops exceptions nobody took. A call made from an event handler runs
    // at a greater depth and leaves those of the call around it alone.
    if (S().callDepth++ == 0) {
        for (REALobject e : S().raised) UnlockObject(e, "the smoke host");
        S().raised.clear();
    }
}

void EndCall() { --S().callDepth; }

// The first exception's reference passes to the returned Obj; the references of any later ones are
// released here.
Obj TakeRaised() {
    if (S().raised.empty()) return Obj();
    Obj first(S().raised.front());
    for (size_t i = 1; i < S().raised.size(); ++i) UnlockObject(S().raised[i], "the smoke host");
    S().raised.clear();
    return first;
}

Str::Str(const std::string& text) : s_(BuildString(text.data(), text.size())) {}
Str::Str(const Str& other) : s_(other.s_) {
    if (s_) LockString(s_, "the smoke host");
}
Str& Str::operator=(const Str& other) {
    // Locking the new string first keeps self-assignment working: with one reference, unlocking
    // first would free the text about to be kept.
    if (other.s_) LockString(other.s_, "the smoke host");
    if (s_) UnlockString(s_, "the smoke host");
    s_ = other.s_;
    return *this;
}
Str::~Str() {
    if (s_) UnlockString(s_, "the smoke host");
}
std::string Str::text() const {
    if (!s_) return "";
    StringRec* r = LiveString(s_, "the smoke host");
    // Uses the stored length and not the closing zero, so zero bytes inside the text survive.
    return std::string(reinterpret_cast<const char*>(r->text + 1), r->layout.byteLength);
}

Obj Obj::Hold(REALobject o) {
    if (o) LockObject(o, "the smoke host");
    return Obj(o);
}
Obj::Obj(const Obj& other) : o_(other.o_) {
    if (o_) LockObject(o_, "the smoke host");
}
Obj& Obj::operator=(const Obj& other) {
    if (other.o_) LockObject(other.o_, "the smoke host");
    reset();
    o_ = other.o_;
    return *this;
}
Obj::~Obj() { reset(); }
void Obj::reset() {
    REALobject o = o_;
    // Cleared before the unlock, which may run plugin destructors and handlers; they would
    // otherwise see this Obj still holding the object.
    o_ = nullptr;
    if (o) UnlockObject(o, "the smoke host");
}
std::string Obj::className() const { return o_ ? ClassOf(o_)->name : "nil"; }

Obj New(const std::string& className) {
    ClassInfo* cls = FindClass(className);
    Check(cls != nullptr, "no class " + className);
    // Constructors are plugin code, so they run inside a call and may raise exceptions.
    BeginCall();
    REALobject o = NewObject(cls, true);
    EndCall();
    return Obj(o);
}

// Adds a reference for the caller; the host's own one in State keeps the object alive after the
// Obj is gone.
Obj System() { return Obj::Hold(S().system); }

void OnEvent(std::function<void(const Event&)> handler) { S().onEvent = std::move(handler); }

void HandlerFailed(const std::string& message) {
    // Keeps the first message, since later failures may just follow from it.
    if (S().handlerFailure.empty()) S().handlerFailure = message;
}

namespace {
// Events raised by TSPoll run the test's handler inside this call. A failure noted there is thrown
// only after TSPoll has returned, so no exception passes through plugin frames.
void PollOnce() {
    const MethodInfo* poll = FindGlobal("TSPoll");
    Check(poll != nullptr, "no TSPoll");
    BeginCall();
    reinterpret_cast<void (*)()>(poll->function)();
    EndCall();
    if (!S().handlerFailure.empty()) {
        std::string message = S().handlerFailure;
        // Cleared before the throw, so the next poll does not report the same failure again.
        S().handlerFailure.clear();
        throw Failure{message};
    }
}
}  // namespace

void PollUntil(const std::function<bool()>& done, double seconds, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so one that already holds succeeds even with
    // zero seconds.
    while (!done()) {
        Check(std::chrono::steady_clock::now() < deadline, "timed out waiting for " + what);
        PollOnce();
        // Skips the wait once the condition holds. It may be called twice in a round, so it must
        // bear repeated calls.
        if (!done()) Sleep(1);
    }
}

void PollFor(int count) {
    for (int i = 0; i < count; ++i) {
        PollOnce();
        Sleep(1);
    }
}

void MarkBaseline() { S().baseline = S().serial; }

void KeptByThePlugin(REALstring s) {
    if (s) LiveString(s, "the smoke host")->keptByPlugin = true;
}

// Lists by name what is left, for example: 1 Object, 4 String ("a", "b", "c").
std::string LiveSinceBaseline() {
    std::map<std::string, int> counts;
    // A destroyed object with references left counts too: someone still owes an unlock.
    for (auto& [h, _] : S().objects)
        if (h->serial > S().baseline && (h->alive || h->refs > 0)) counts[h->cls->name]++;
    std::string samples;
    for (auto& [r, _] : S().strings)
        if (r->serial > S().baseline && r->alive && !r->keptByPlugin) {
            // Every string is counted, but only the first three met are quoted, each cut to 40
            // bytes.
            if (counts["String"]++ < 3)
                samples += std::string(samples.empty() ? "" : ", ") + "\"" +
                           std::string(reinterpret_cast<const char*>(r->text + 1), r->layout.byteLength).substr(0, 40) +
                           "\"";
        }
    std::string text;
    for (auto& [name, n] : counts)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + name +
                (name == "String" ? " (" + samples + ")" : "");
    return text;
}

}  // namespace mini
