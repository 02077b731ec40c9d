/*
 * Keeps the class, member and event records a plugin registers, and the lifetimes of the strings
 * and objects that cross to and from it. Load runs the plugin's entry, whose registration calls
 * fill the records and queue their complaints, so that one HostError can list them together at the
 * end. Objects and strings are reference-counted blocks entered in the process-wide ValueStore; a
 * pointer from the plugin is looked up there before its block is read or counted. Freed blocks
 * wait in a quarantine ring, which tells a double release from a foreign pointer. Calls into the
 * plugin are bracketed by frames: Raise parks an exception in the current frame, and PopFrame
 * rethrows it once the plugin has returned.
 */
#include "HostCore.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// The tests are nested because a preprocessor without __has_feature could not parse its call in
// one condition joined to defined().
#define TAVREL_HOST_ASAN 1
#endif
#endif

namespace tavrel::host {
namespace {

// Atomic because Enter reads it on whatever thread the plugin calls from, before it has checked
// that thread.
std::atomic<HostCore*> gCore{nullptr};

constexpr uint64_t kObjectMagic = 0x544F424A45435421ull;  // "TOBJECT!"
constexpr uintptr_t kStringMagic = static_cast<uintptr_t>(
    0x54535452494E4721ull);  // "TSTRING!" (its low half on 32 bits)
// An event's word is this base plus its index in events_: the first event gets 0x45560000, the
// third 0x45560002. FindEvent reverses the sum.
constexpr uintptr_t kEventWordBase = 0x45560000;
// How many freed blocks are held back from the allocator. While a block is held its address cannot
// be given to a new string or object, so a late release of it is still recognised.
constexpr size_t kQuarantineSize = 4096;
// Beside each block: the allocator's header and the live set's node.
constexpr size_t kBookkeepingBytes = 64;

// Rounds up to a multiple of to, which must not be 0: Align(68, 16) is 83 / 16 * 16 = 80, and
// Align(80, 16) stays 80.
uintptr_t Align(uintptr_t value, uintptr_t to) { return (value + to - 1) / to * to; }

// Rounded up to 16 so that the data block of a class without a super class, which starts right
// behind the header, is aligned for the plugin's structs.
constexpr uintptr_t kHeaderSize = (sizeof(ObjectHeader) + 15) / 16 * 16;

}  // namespace

// Bytes a direct field of this kind takes in the instance data. AddProperty uses it for its bounds
// check; strings and objects are stored as one pointer.
size_t SizeOfKind(Kind kind) {
    switch (kind) {
        case Kind::Integer: return sizeof(int32_t);
        case Kind::Boolean: return 1;
        case Kind::Single: return sizeof(float);
        case Kind::Double: return sizeof(double);
        case Kind::String:
        case Kind::Object: return sizeof(void*);
        case Kind::Void: return 0;
    }
    return 0;
}

void Fatal(const std::string& message) {
    std::fprintf(stderr, "tavrel-host: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// An empty type, as in a declaration without a result, is Void. A name that is not built in counts
// as Object without a check here, because the class may be registered later; CheckDeclaredTypes
// settles that after the entry has returned.
Kind KindOfType(std::string_view type) {
    if (type.empty()) return Kind::Void;
    if (type == "Integer") return Kind::Integer;
    if (type == "Boolean") return Kind::Boolean;
    if (type == "Single") return Kind::Single;
    if (type == "Double") return Kind::Double;
    if (type == "String") return Kind::String;
    return Kind::Object;
}

// The descriptors are libffi's own static objects, so the pointers stay valid in the argument
// arrays for as long as a call interface refers to them.
ffi_type* FfiTypeOf(Kind kind) {
    switch (kind) {
        case Kind::Void: return &ffi_type_void;
        case Kind::Integer: return &ffi_type_sint32;
        case Kind::Boolean: return &ffi_type_uint8;
        case Kind::Single: return &ffi_type_float;
        case Kind::Double: return &ffi_type_double;
        case Kind::String:
        case Kind::Object: return &ffi_type_pointer;
    }
    return &ffi_type_void;
}

// Where a subclass's block begins. With dataOffset 48 and dataSize 20 the data ends at 68 and the
// block at 80. For the class of an object it is also the size of the whole allocation.
uintptr_t ClassInfo::BlockEnd() const { return Align(dataOffset + dataSize, 16); }

// A class counts as its own kind, so passing this itself answers true; a null other answers false,
// since the walk stops before comparing null.
bool ClassInfo::IsA(const ClassInfo* other) const {
    for (const ClassInfo* c = this; c; c = c->super)
        if (c == other) return true;
    return false;
}

// ---- Lifetime and threads ----

// A busy connection builds and drops a large string on every read. A host
// keeps such memory for the next string instead of handing its pages back to
// the system each time; without this the page faults of the host's own
// allocations would dominate what a read costs.
static void KeepStringMemory() {
    // The initialiser of a static runs once per process, so a second Host does not set the
    // allocator's options again.
    static const bool done = [] {
#ifdef __GLIBC__
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
        return true;
    }();
    (void)done;
}

// The constructing thread becomes the script's thread that CheckThread compares with. The slot in
// gCore is claimed before anything else is set up, so a second Host throws while the first still
// holds it.
HostCore::HostCore(HostOptions o) : options(std::move(o)), scriptThread_(std::this_thread::get_id()) {
    HostCore* expected = nullptr;
    if (!gCore.compare_exchange_strong(expected, this, std::memory_order_acq_rel))
        throw HostError("another Host is alive in this process");
    KeepStringMemory();
    // Object has to come first: the two classes after it look it up as their super class.
    AddBuiltIn("Object", nullptr);
    AddBuiltIn("SystemClass", FindClass("Object"));
    AddBuiltIn("OutOfBoundsException", FindClass("Object"));
    systemClass_ = FindClass("SystemClass");
}

// The destructors of the system object may call host services, so gCore is cleared only after the
// release. The frame gives Raise a place for an exception from them, and PopFrameQuietly prints it
// instead of throwing during teardown. system_ is emptied first, so nothing finds the object
// through it while it is being destroyed.
void HostCore::End() {
    if (system_) {
        REALobject system = system_;
        system_ = nullptr;
        PushFrame("SystemClass destructor");
        UnlockObject(system, "Host");
        PopFrameQuietly();
    }
    gCore.store(nullptr, std::memory_order_release);
}

// Allocated once and never deleted, so it outlives each Host and is still usable while statics are
// destroyed. Serials and the allocated byte count therefore run on from one Host to the next.
ValueStore& Values() {
    static auto* store = new ValueStore();
    return *store;
}

HostCore* HostCore::Current() { return gCore.load(std::memory_order_acquire); }

// Gives a service its host, or aborts when there is none or the thread is wrong. It does not
// throw, because the caller is plugin code.
HostCore& HostCore::Enter(const char* service) {
    HostCore* core = Current();
    if (!core) Fatal(std::string(service) + " called while no host is running");
    core->CheckThread(service);
    return *core;
}

void HostCore::CheckThread(const char* what) const {
    if (!OnScriptThread()) Fatal(std::string(what) + " called from a thread other than the script's");
}

// ---- Registration ----

void HostCore::LoadError(std::string message) { loadErrors_.push_back(std::move(message)); }

// The entry may register classes, methods and extensions only while loading_ is set; the Register
// functions abort otherwise. A HostError from here means the plugin is unusable, though its
// records stay in this core.
void HostCore::Load(REALPluginMainProc entry, void* /*library*/) {
    if (loaded_ || loading_) throw HostError("LoadPlugin: a plugin is already loaded");
    if (!entry) throw HostError("LoadPlugin: no entry function");
    loading_ = true;
    PushFrame("REALPluginMain");
    entry(HostResolver());
    // Both flags change before PopFrame, which may rethrow an exception raised during the entry.
    // Even then the host counts as loaded and refuses a second plugin.
    loading_ = false;
    loaded_ = true;
    PopFrame();
    CheckDeclaredTypes();
    // 0 stands for a version that was never given, which is why the Register functions can test it
    // too.
    if (pluginVersion == 0) LoadError("the plugin never called RegisterPluginVersion");
    else if (pluginVersion != kPluginInterfaceVersion)
        LoadError("RegisterPluginVersion(" + std::to_string(pluginVersion) + "): this host speaks version 5");
    if (!loadErrors_.empty()) {
        std::string message = "the plugin failed to load:";
        for (auto& e : loadErrors_) message += "\n  " + e;
        throw HostError(message);
    }
    SystemObject();  // made now, so that it is not a leak of what follows
    MarkBaseline();
}

// Built-in names and the empty type pass through KindOfType; all others come back as Object and
// must then name a class, among them "Object" itself.
bool HostCore::IsKnownType(std::string_view type) const {
    return KindOfType(type) != Kind::Object || FindClass(type) != nullptr;
}

// A declaration may name a class registered after it; by now every class is.
// A name that is neither would be passed as an object of no class, so each
// call of the member would fail for a reason far from the misspelling.
void HostCore::CheckDeclaredTypes() {
    auto check = [this](const std::string& what, const std::vector<std::string>& types) {
        for (const std::string& type : types)
            if (!IsKnownType(type))
                LoadError(what + ": " + type + " is neither a built-in type nor a registered class");
    };
    for (const auto& method : methods_) {
        const std::string where = method->owner ? method->owner->name + ": method \"" : "global method \"";
        check(where + method->text + "\"", TypesNamed(method->decl));
    }
    for (const auto& event : events_)
        check(event->owner->name + ": event \"" + event->text + "\"", TypesNamed(event->decl));
    for (const auto& property : properties_)
        check(property->owner->name + ": property " + property->name + " as " + property->type, {property->type});
}

// The first call's version is replaced by a second one, but the queued error makes the load fail
// in any case.
void HostCore::RegisterVersion(int32_t version) {
    if (!loading_) Fatal("RegisterPluginVersion called after the plugin's entry returned");
    if (pluginVersion != 0) LoadError("RegisterPluginVersion called twice");
    pluginVersion = version;
}

namespace {
const char* OrEmpty(const char* text) { return text ? text : ""; }
}  // namespace

// Problems are queued with LoadError rather than thrown, because the plugin's entry is still on
// the stack. Super classes must be registered before their subclasses. The class exists from
// NewClass on, so a bad member is skipped and reported while the others are still added.
void HostCore::RegisterClass(ClassDefinition* def) {
    if (!loading_) Fatal("PluginRegisterClass called after the plugin's entry returned");
    if (pluginVersion == 0) LoadError("PluginRegisterClass called before RegisterPluginVersion");
    if (!def || !def->name || !*def->name) return LoadError("PluginRegisterClass: a class without a name");
    std::string name = def->name;
    if (def->version != kPluginInterfaceVersion)
        return LoadError("class " + name + ": record version " + std::to_string(def->version));
    if (FindClass(name)) return LoadError("class " + name + " registered twice");
    ClassInfo* super = FindClass(def->superName ? def->superName : "Object");
    if (!super) return LoadError("class " + name + ": super class " + def->superName + " is not registered");
    ClassInfo* cls = NewClass(name, super, def->dataSize);
    cls->constructor = def->constructor;
    cls->destructor = def->destructor;
    // Tells the plugin where its data starts, counted from the object pointer itself: NewObject
    // hands out the header's address, and dataOffset is measured from there.
    def->hostWord = cls->dataOffset;
    classOrder.push_back(cls);

    Registration reg;
    reg.kind = Registration::Kind::Class;
    reg.name = name;
    if (def->superName) reg.superName = def->superName;
    reg.dataSize = def->dataSize;
    AddMembers(cls, def, cls->dataOffset, reg);
    registrations.push_back(std::move(reg));
}

// Adds members to an existing class, built-in ones included. Its data goes behind what the class
// already has: with dataOffset 48 and dataSize 20 the new part starts at Align(68, 8) = 72, and 4
// more bytes make dataSize 24 + 4 = 28.
void HostCore::RegisterExtension(ClassDefinition* def) {
    if (!loading_) Fatal("PluginRegisterClassExtension called after the plugin's entry returned");
    if (pluginVersion == 0) LoadError("PluginRegisterClassExtension called before RegisterPluginVersion");
    if (!def || !def->name) return LoadError("PluginRegisterClassExtension: no class name");
    std::string name = def->name;
    ClassInfo* cls = FindClass(name);
    if (!cls) return LoadError("extension of " + name + ": no such class");
    if (def->constructor || def->destructor)
        return LoadError("extension of " + name + ": extensions have no constructor or destructor");
    uintptr_t offset = Align(cls->dataOffset + cls->dataSize, 8);
    if (def->dataSize > 0) {
        // A subclass's block was placed right after this class's old end, and existing instances
        // were allocated with the old size. Growing the data then would overlap the one and
        // overrun the other.
        if (cls->subclasses > 0 || cls->instancesMade > 0)
            return LoadError("extension of " + name +
                             ": data can only be added to a class without subclasses or instances");
        cls->dataSize = static_cast<uint32_t>(offset - cls->dataOffset) + def->dataSize;
    }
    def->hostWord = offset;

    Registration reg;
    reg.kind = Registration::Kind::Extension;
    reg.name = name;
    reg.dataSize = def->dataSize;
    AddMembers(cls, def, offset, reg);
    registrations.push_back(std::move(reg));
}

void HostCore::RegisterMethod(MethodDefinition* def) {
    if (!loading_) Fatal("PluginRegisterMethod called after the plugin's entry returned");
    if (pluginVersion == 0) LoadError("PluginRegisterMethod called before RegisterPluginVersion");
    if (!def) return LoadError("PluginRegisterMethod: no record");
    MethodRec* method = NewMethod(def, nullptr);
    if (!method) return;
    // globalOrder lists a name once, at its first overload; further overloads only join the vector
    // in globals_.
    if (globals_.find(method->decl.name) == globals_.end()) globalOrder.push_back(method->decl.name);
    globals_[method->decl.name].push_back(method);
    Registration reg;
    reg.kind = Registration::Kind::Method;
    reg.name = method->decl.name;
    reg.declaration = method->text;
    registrations.push_back(std::move(reg));
}

void HostCore::AddBuiltIn(const char* name, ClassInfo* super) { NewClass(name, super, 0)->builtIn = true; }

// The new class's block starts where its super class's ends, so an object holds the blocks base
// first, one after another. The super class's count of subclasses goes up here, which from then on
// bars extensions from adding data to it.
ClassInfo* HostCore::NewClass(std::string name, ClassInfo* super, uint32_t dataSize) {
    auto cls = std::make_unique<ClassInfo>();
    cls->name = std::move(name);
    cls->super = super;
    cls->dataSize = dataSize;
    cls->dataOffset = super ? super->BlockEnd() : kHeaderSize;
    if (super) super->subclasses++;
    ClassInfo* raw = cls.get();
    classByName_[raw->name] = raw;
    Values().classes.insert(raw);
    classes_.push_back(std::move(cls));
    return raw;
}

// blockOffset and def->dataSize describe the block of this one registration, so an extension's
// direct fields count from the extension's own start, not from the class's. A count above 0 with a
// null table stops here with an error.
void HostCore::AddMembers(ClassInfo* cls, ClassDefinition* def, uintptr_t blockOffset, Registration& reg) {
    const std::string& name = cls->name;
    // FindMethods may have stored overload lists that lack the methods about to be added, empty
    // lists included. References it handed out earlier end here.
    methodCache_.clear();
    if (def->propertyCount && !def->properties) return LoadError(name + ": properties missing");
    if (def->methodCount && !def->methods) return LoadError(name + ": methods missing");
    if (def->eventCount && !def->events) return LoadError(name + ": events missing");
    for (uint32_t i = 0; i < def->propertyCount; ++i)
        AddProperty(cls, &def->properties[i], blockOffset, def->dataSize, reg);
    for (uint32_t i = 0; i < def->methodCount; ++i) {
        MethodRec* method = NewMethod(&def->methods[i], cls);
        if (!method) continue;
        cls->methods.push_back(method);
        reg.methods.push_back(method->text);
    }
    for (uint32_t i = 0; i < def->eventCount; ++i) AddEvent(cls, &def->events[i], reg);
}

void HostCore::AddProperty(ClassInfo* cls, PropertyDefinition* def, uintptr_t blockOffset, uint32_t blockSize,
                           Registration& reg) {
    if (!def->name || !def->type) return LoadError(cls->name + ": a property without name or type");
    auto p = std::make_unique<PropertyRec>();
    p->def = def;
    p->name = def->name;
    p->type = def->type;
    p->kind = KindOfType(p->type);
    p->owner = cls;
    p->label = cls->name + "." + p->name;
    p->blockOffset = blockOffset;
    p->direct = def->getter == REAL_DIRECT_ACCESS;
    p->readable = def->getter != nullptr;
    p->writable = def->setter != nullptr;
    const std::string& label = p->label;
    // A direct property has no accessor functions; its param is the field's offset within the
    // block. A Double at 8 needs 16 bytes, so in a block of 12 it is refused.
    if (p->direct) {
        if (def->setter && def->setter != REAL_DIRECT_ACCESS)
            return LoadError(label + ": a direct field needs a direct setter or none");
        if (def->param + SizeOfKind(p->kind) > blockSize)
            return LoadError(label + ": field at " + std::to_string(def->param) + " lies outside the " +
                             std::to_string(blockSize) + " bytes of instance data");
    } else if (def->setter == REAL_DIRECT_ACCESS) {
        return LoadError(label + ": a direct setter needs a direct getter");
    }
    // libffi's call interface keeps a pointer to its argument array rather than a copy. The arrays
    // therefore live in the record, and the record stays at one address under its unique_ptr.
    p->getArgs[0] = &ffi_type_pointer;
    // The parameter word is a uintptr_t: 32 bits on 32-bit Windows.
    ffi_type* paramType = sizeof(uintptr_t) == 8 ? &ffi_type_uint64 : &ffi_type_uint32;
    p->getArgs[1] = paramType;
    p->setArgs[0] = &ffi_type_pointer;
    p->setArgs[1] = paramType;
    p->setArgs[2] = FfiTypeOf(p->kind);
    if (ffi_prep_cif(&p->getCif, FFI_DEFAULT_ABI, 2, FfiTypeOf(p->kind), p->getArgs) != FFI_OK ||
        ffi_prep_cif(&p->setCif, FFI_DEFAULT_ABI, 3, &ffi_type_void, p->setArgs) != FFI_OK)
        return LoadError(label + ": cannot prepare its calls");

    PropertyInfo info;
    info.name = p->name;
    info.type = p->type;
    if (def->group) info.group = def->group;
    info.readable = p->readable;
    info.writable = p->writable;
    info.direct = p->direct;
    info.param = def->param;
    reg.properties.push_back(std::move(info));
    cls->properties.push_back(p.get());
    properties_.push_back(std::move(p));
}

// Used for global methods (owner null) and class methods alike; null means the error is already
// queued. A class method takes the object as an extra first argument, which is in ffiArgs but not
// in params, so params matches what the script passes.
MethodRec* HostCore::NewMethod(MethodDefinition* def, ClassInfo* owner) {
    std::string where = owner ? owner->name + ": method " : "global method ";
    auto decl = def->declaration ? ParseDeclaration(def->declaration) : std::nullopt;
    if (!decl) {
        LoadError(where + "\"" + OrEmpty(def->declaration) + "\" is not a declaration");
        return nullptr;
    }
    if (!def->function) {
        LoadError(where + def->declaration + " has no function");
        return nullptr;
    }
    if (decl->params.size() > kMaxParams) {
        LoadError(where + def->declaration + " has more than " + std::to_string(kMaxParams) + " parameters");
        return nullptr;
    }
    auto m = std::make_unique<MethodRec>();
    m->text = def->declaration;
    m->decl = std::move(*decl);
    m->label = owner ? owner->name + "." + m->decl.name : m->decl.name;
    m->owner = owner;
    m->function = def->function;
    m->result = KindOfType(m->decl.returnType);
    if (owner) m->ffiArgs.push_back(&ffi_type_pointer);
    for (auto& param : m->decl.params) {
        m->params.push_back(KindOfType(param.type));
        m->ffiArgs.push_back(FfiTypeOf(m->params.back()));
    }
    // The call interface keeps the pointer from ffiArgs.data(), so the vector must be complete
    // before this call and must not grow afterwards.
    if (ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m->ffiArgs.size()), FfiTypeOf(m->result),
                     m->ffiArgs.data()) != FFI_OK) {
        LoadError(where + m->text + ": cannot prepare its call");
        return nullptr;
    }
    methods_.push_back(std::move(m));
    return methods_.back().get();
}

// Gives each event a native entry point made at run time: a libffi closure with the declared
// signature that leads to EventEntry with this EventRec as its user data. The record must
// therefore stay at its address as long as the closure can be called.
void HostCore::AddEvent(ClassInfo* cls, EventDefinition* def, Registration& reg) {
    auto decl = def->declaration ? ParseDeclaration(def->declaration) : std::nullopt;
    if (!decl) return LoadError(cls->name + ": event \"" + OrEmpty(def->declaration) + "\" is not a declaration");
    auto e = std::make_unique<EventRec>();
    e->text = def->declaration;
    e->decl = std::move(*decl);
    e->owner = cls;
    e->label = "event handler " + cls->name + "." + e->decl.name;
    // The word holds the index the record will have in events_, which is right only because it is
    // appended at the end of this function. An event that fails before that uses up no number.
    e->word = kEventWordBase + events_.size();
    e->result = KindOfType(e->decl.returnType);
    e->ffiArgs.push_back(&ffi_type_pointer);
    for (auto& param : e->decl.params) {
        e->params.push_back(KindOfType(param.type));
        e->ffiArgs.push_back(FfiTypeOf(e->params.back()));
    }
    e->closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &e->code));
    if (!e->closure ||
        ffi_prep_cif(&e->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(e->ffiArgs.size()), FfiTypeOf(e->result),
                     e->ffiArgs.data()) != FFI_OK ||
        ffi_prep_closure_loc(e->closure, &e->cif, &HostCore::EventEntry, e.get(), e->code) != FFI_OK) {
        if (e->closure) ffi_closure_free(e->closure);
        return LoadError(cls->name + ": cannot make the handler entry of " + e->text);
    }
    def->hostWord = e->word;
    reg.events.push_back(e->text);
    cls->events.push_back(e.get());
    events_.push_back(std::move(e));
}

// ---- Lookups ----

ClassInfo* HostCore::FindClass(std::string_view name) const {
    auto it = classByName_.find(std::string(name));
    return it == classByName_.end() ? nullptr : it->second;
}

// The handle's address is looked up before it is read, so an unknown pointer gives null. The
// answer is this host's class of the same name, which need not be the handle itself, or null if it
// has none.
ClassInfo* HostCore::ResolveClassHandle(const ClassInfo* handle) const {
    if (!Values().classes.count(handle)) return nullptr;
    return FindClass(handle->name);
}

EventRec* HostCore::FindEvent(uintptr_t word) const {
    // The first test keeps the unsigned subtraction from wrapping; the second rejects words past
    // the last event.
    if (word < kEventWordBase || word - kEventWordBase >= events_.size()) return nullptr;
    return events_[word - kEventWordBase].get();
}

// The nearest class wins, so a subclass's property hides one of the same name further up.
PropertyRec* HostCore::FindProperty(const ClassInfo* cls, std::string_view name) const {
    for (const ClassInfo* c = cls; c; c = c->super)
        for (PropertyRec* p : c->properties)
            if (p->name == name) return p;
    return nullptr;
}

// Nearest class first; a base overload with a signature a subclass already
// declares is overridden.
const std::vector<MethodRec*>& HostCore::FindMethods(const ClassInfo* cls, std::string_view name) const {
    // Results are cached by class and name, and so is an empty one. The reference stays usable
    // until AddMembers clears the cache.
    MethodsByName& cached = methodCache_[cls];
    auto hit = cached.find(name);
    if (hit != cached.end()) return hit->second;
    std::vector<MethodRec*>& found = cached[std::string(name)];
    for (const ClassInfo* c = cls; c; c = c->super)
        for (MethodRec* m : c->methods) {
            if (m->decl.name != name) continue;
            bool overridden = false;
            for (MethodRec* f : found)
                overridden |= f->params == m->params && SignatureOf(f->decl) == SignatureOf(m->decl);
            if (!overridden) found.push_back(m);
        }
    return found;
}

const EventRec* HostCore::FindEventByName(const ClassInfo* cls, std::string_view name) const {
    for (const ClassInfo* c = cls; c; c = c->super)
        for (EventRec* e : c->events)
            if (e->decl.name == name) return e;
    return nullptr;
}

// A name without methods gives a shared empty vector, so callers can loop without a test.
const std::vector<MethodRec*>& HostCore::FindGlobals(std::string_view name) const {
    static const std::vector<MethodRec*> none;
    auto it = globals_.find(name);
    return it == globals_.end() ? none : it->second;
}

// ---- Objects ----

REALobject HostCore::NewObject(ClassInfo* cls, std::unique_ptr<Handlers> handlers) {
    // Keeps SystemClass to one instance: once the host has its own, another request gets null.
    if (cls == systemClass_ && system_) return nullptr;
    size_t size = cls->BlockEnd();
    // Zeroed memory matters: direct String and Object fields start as null, and
    // ReleaseDirectFields takes a non-null value for a reference to release.
    auto* header = static_cast<ObjectHeader*>(std::calloc(1, size));
    if (!header) return nullptr;
    header->magic = kObjectMagic;
    header->cls = cls;
    header->refs = 1;
    header->serial = ++Values().serial;
    header->handlers = handlers.release();
    header->state = ObjectState::Alive;
    Values().objects.Insert(header);
    Values().allocatedBytes += size + kBookkeepingBytes;
    // Counted for the super classes too, since an instance contains their blocks as well;
    // RegisterExtension relies on it.
    for (ClassInfo* c = cls; c; c = c->super) c->instancesMade++;

    // The super links run from derived to base, so the chain is collected first and then walked
    // backwards to construct the base first.
    std::vector<ClassInfo*> chain;
    for (ClassInfo* c = cls; c; c = c->super) chain.push_back(c);
    auto object = reinterpret_cast<REALobject>(header);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->constructor) (*it)->constructor(object);
    return object;
}

// Compares the address with the live set and does not read the block, so it can be asked about a
// pointer of unknown origin.
ObjectHeader* HostCore::FindObject(REALobject object) const {
    auto* header = reinterpret_cast<ObjectHeader*>(object);
    return Values().objects.Contains(header) ? header : nullptr;
}

// Sorts a pointer that is not live into null, freed but still in quarantine, or neither, and
// aborts with the fitting message.
void HostCore::BadObject(REALobject object, const char* service) const {
    if (!object) Fatal(std::string(service) + ": null object");
    if (Values().IsQuarantined(object))
        Fatal(std::string(service) + ": object released more often than it was locked (it is already freed)");
    Fatal(std::string(service) + ": not a host object");
}

ObjectHeader* HostCore::LiveObject(REALobject object, const char* service) const {
    ObjectHeader* header = FindObject(object);
    if (!header) BadObject(object, service);
    return header;
}

void HostCore::LockObject(REALobject object, const char* service) { LiveObject(object, service)->refs++; }

// The last release destroys a living object, or frees one whose destructors have already run. In
// the Dying state neither happens: a reference taken and dropped inside a destructor goes from 0
// to 1 and back to 0, and Destroy, still on the stack, does the freeing.
void HostCore::UnlockObject(REALobject object, const char* service) {
    ObjectHeader* header = LiveObject(object, service);
    // The count is already 0 while destructors run, so one release too many there is caught here,
    // not taken below zero.
    if (header->refs <= 0)
        Fatal(std::string(service) + ": " + header->cls->name + " object released more often than it was locked");
    if (--header->refs > 0) return;
    if (header->state == ObjectState::Alive) Destroy(header);
    else if (header->state == ObjectState::Zombie) FreeObject(header);
}

// Destructors run derived first; a reference taken meanwhile (say by a
// handler of an event raised from a destructor) keeps the memory until it is
// dropped, but the object counts as destroyed.
void HostCore::Destroy(ObjectHeader* header) {
    // Set before any destructor runs, so that a lock and unlock from one of them cannot start
    // Destroy a second time.
    header->state = ObjectState::Dying;
    auto object = reinterpret_cast<REALobject>(header);
    for (ClassInfo* c = header->cls; c; c = c->super)
        if (c->destructor) c->destructor(object);
    // Comes after all the destructors, which may still read these fields.
    ReleaseDirectFields(header);
    delete header->handlers;
    header->handlers = nullptr;
    if (header->refs == 0) FreeObject(header);
    else header->state = ObjectState::Zombie;
}

// The host owns what its direct fields hold.
void HostCore::ReleaseDirectFields(ObjectHeader* header) {
    char* base = reinterpret_cast<char*>(header);
    for (ClassInfo* c = header->cls; c; c = c->super)
        for (PropertyRec* p : c->properties) {
            if (!p->direct || (p->kind != Kind::String && p->kind != Kind::Object)) continue;
            void* value = nullptr;
            std::memcpy(&value, base + p->blockOffset + p->def->param, sizeof value);
            // The field is emptied before its value is released, because that release may run
            // other destructors and handlers that look at this object.
            std::memset(base + p->blockOffset + p->def->param, 0, sizeof value);
            if (!value) continue;
            if (p->kind == Kind::String) UnlockString(static_cast<REALstring>(value), "host (direct field)");
            else UnlockObject(static_cast<REALobject>(value), "host (direct field)");
        }
}

void HostCore::FreeObject(ObjectHeader* header) {
    // Out of the live set first, so the address no longer passes LiveObject; the header is changed
    // before Quarantine, which may make the block unreadable.
    Values().objects.Erase(header);
    header->magic = 0;
    Quarantine(header, header->cls->BlockEnd());
}

bool ValueStore::IsQuarantined(const void* block) const {
    for (const Freed& f : quarantine)
        if (f.block == block) return true;
    return false;
}

// Fills up to kQuarantineSize entries, then works as a ring: each new block takes the place of the
// oldest, which goes back to the allocator. Under AddressSanitizer a held block is poisoned, so a
// late read or write of it is reported at once.
void HostCore::Quarantine(void* block, size_t size) {
    ValueStore& values = Values();
#ifdef TAVREL_HOST_ASAN
    ASAN_POISON_MEMORY_REGION(block, size);
#endif
    if (values.quarantine.size() < kQuarantineSize) {
        values.quarantine.push_back(ValueStore::Freed{block, size});
        return;
    }
    ValueStore::Freed& oldest = values.quarantine[values.quarantineNext];
    Unquarantine(oldest);
    oldest = ValueStore::Freed{block, size};
    values.quarantineNext = (values.quarantineNext + 1) % kQuarantineSize;
}

void HostCore::Unquarantine(const ValueStore::Freed& freed) {
#ifdef TAVREL_HOST_ASAN
    // Lifted before the block returns to the allocator, undoing what Quarantine set.
    ASAN_UNPOISON_MEMORY_REGION(freed.block, freed.size);
#endif
    std::free(freed.block);
}

// Takes a reference of its own and passes it to the handle, so the caller's reference is
// untouched. Null gives a nil handle.
Object HostCore::HoldObject(REALobject object, const char* service) {
    if (!object) return Object();
    LockObject(object, service);
    return Adopt(object);
}

// Created on first use. The host keeps the reference NewObject started with until End, and each
// handle returned adds another, so dropping the handles does not destroy it.
Object HostCore::SystemObject() {
    if (!system_) {
        PushFrame("SystemClass constructor");
        system_ = NewObject(systemClass_, nullptr);
        PopFrame();
    }
    return HoldObject(system_, "System");
}

// ---- Strings ----

REALstring HostCore::BuildString(const void* bytes, size_t length) {
    // A string is two blocks, the record and its text. The text has a length byte in front and a
    // NUL behind, hence length + 2: "abc" takes 5 bytes.
    auto* rec = static_cast<StringRec*>(std::calloc(1, sizeof(StringRec)));
    auto* text = static_cast<unsigned char*>(std::malloc(length + 2));
    if (!rec || !text) Fatal("out of memory for a host string");
    Values().allocatedBytes += sizeof(StringRec) + length + 2 + 2 * kBookkeepingBytes;
    // The length byte stops at 255. A string of 300 bytes stores 255 here and its full 300 in
    // byteLength.
    text[0] = static_cast<unsigned char>(length > 255 ? 255 : length);
    if (length) std::memcpy(text + 1, bytes, length);
    text[length + 1] = 0;
    rec->layout.hostWord0 = kStringMagic;
    rec->layout.pascalText = text;
    rec->layout.byteLength = length;
    rec->refs = 1;
    rec->serial = ++Values().serial;
    Values().strings.Insert(rec);
    return reinterpret_cast<REALstring>(rec);
}

void HostCore::BadString(REALstring string, const char* service) const {
    if (!string) Fatal(std::string(service) + ": null string");
    if (Values().IsQuarantined(string))
        Fatal(std::string(service) + ": string released more often than it was locked (it is already freed)");
    Fatal(std::string(service) + ": not a host string");
}

StringRec* HostCore::LiveString(REALstring string, const char* service) const {
    auto* rec = reinterpret_cast<StringRec*>(string);
    if (!Values().strings.Contains(rec)) BadString(string, service);
    return rec;
}

void HostCore::LockString(REALstring string, const char* service) { LiveString(string, service)->refs++; }

void HostCore::UnlockString(REALstring string, const char* service) {
    StringRec* rec = LiveString(string, service);
    if (--rec->refs == 0) FreeString(rec);
}

void HostCore::FreeString(StringRec* rec) {
    Values().strings.Erase(rec);
    // The text goes back to the allocator at once; only the small record is quarantined, which is
    // enough to recognise a late release by its address.
    std::free(const_cast<unsigned char*>(rec->layout.pascalText));
    rec->layout.hostWord0 = 0;
    Quarantine(rec, sizeof(StringRec));
}

// Takes the size from byteLength, not from the leading length byte, so long strings and embedded
// NULs come back whole. Null reads as empty.
std::string HostCore::StringBytes(REALstring string) {
    if (!string) return {};
    auto* layout = reinterpret_cast<const REALstringLayout*>(string);
    return std::string(reinterpret_cast<const char*>(layout->pascalText + 1), layout->byteLength);
}

// ---- Frames ----

void HostCore::PushFrame(std::string where) { frames_.push_back(Frame{nullptr, std::move(where), nullptr}); }
// Stores just the pointer, which saves copying the text for each call; the label must outlive the
// frame.
void HostCore::PushFrame(const std::string* label) { frames_.push_back(Frame{label, {}, nullptr}); }

void HostCore::PopFrame() {
    // Taken out before the frame is removed, and thrown only afterwards, so the stack of frames is
    // already right when the exception leaves.
    std::exception_ptr pending = frames_.back().pending;
    frames_.pop_back();
    if (pending) std::rethrow_exception(pending);
}

void HostCore::PopFrameQuietly() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.pending) return;
    try {
        std::rethrow_exception(frame.pending);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel-host: ignored in %s: %s\n", frame.Where().c_str(), e.what());
    } catch (...) { std::fprintf(stderr, "tavrel-host: ignored in %s: an exception\n", frame.Where().c_str()); }
}

// Parks the exception instead of throwing it, since plugin frames lie between here and the host
// code that can catch it. The first one in a frame wins; later ones are dropped.
void HostCore::Raise(std::exception_ptr error) {
    Frame* frame = CurrentFrame();
    if (!frame) Fatal("an exception was raised outside any call into the plugin");
    if (!frame->pending) frame->pending = std::move(error);
}

// ---- Counts ----

LiveCounts HostCore::Count(uint64_t sinceSerial) const {
    LiveCounts counts;
    Values().strings.ForEach([&](const StringRec* rec) {
        if (rec->serial > sinceSerial) counts.strings++;
    });
    Values().objects.ForEach([&](const ObjectHeader* header) {
        if (header->serial > sinceSerial) counts.objects[header->cls->name]++;
    });
    return counts;
}

}  // namespace tavrel::host
