// The host services the plugin resolves by name. Each checks its thread
// first, then its arguments; misuse aborts with a message naming the service.
#include <cstring>
#include <string_view>

#include "HostCore.h"

namespace tavrel::host {
namespace {

extern "C" {

// Enter runs before the definition is handed over, so its checks come ahead of any change to the
// core; the registration services below keep the same order.
void SvcRegisterPluginVersion(int32_t version) { HostCore::Enter("RegisterPluginVersion").RegisterVersion(version); }

void SvcPluginRegisterClass(ClassDefinition* def) { HostCore::Enter("PluginRegisterClass").RegisterClass(def); }

void SvcPluginRegisterClassExtension(ClassDefinition* def) {
    HostCore::Enter("PluginRegisterClassExtension").RegisterExtension(def);
}

void SvcPluginRegisterMethod(MethodDefinition* def) { HostCore::Enter("PluginRegisterMethod").RegisterMethod(def); }

// The version comes from the host's options, so a run can present itself to the plugin as
// whichever version it is set to.
double SvcREALGetRBVersion() { return HostCore::Enter("REALGetRBVersion").options.version; }

bool SvcREALinRuntime() { return HostCore::Enter("REALinRuntime").options.scriptsRunning; }

REALstring SvcREALBuildString(const char* bytes, int32_t length) {
    HostCore& core = HostCore::Enter("REALBuildString");
    // The sign has to be checked before the cast below: -1 as a size_t would become the largest
    // possible length.
    if (length < 0) Fatal("REALBuildString: negative length " + std::to_string(length));
    // Null bytes pass with length 0, since there is nothing to read then.
    if (!bytes && length > 0) Fatal("REALBuildString: null bytes");
    return core.BuildString(bytes, static_cast<size_t>(length));
}

const char* SvcStringGetCString(REALstring string) {
    HostCore& core = HostCore::Enter("StringGetCString");
    // A null string reads as empty text, so the caller gets a valid pointer to a terminator either
    // way.
    if (!string) return "";
    // Skips the leading length byte of the Pascal text. Nothing is copied here, so the pointer
    // must not be used once the string is gone.
    return reinterpret_cast<const char*>(core.LiveString(string, "StringGetCString")->layout.pascalText + 1);
}

void SvcREALLockString(REALstring string) {
    HostCore& core = HostCore::Enter("REALLockString");
    if (string) core.LockString(string, "REALLockString");
}

void SvcREALUnlockString(REALstring string) {
    HostCore& core = HostCore::Enter("REALUnlockString");
    if (string) core.UnlockString(string, "REALUnlockString");
}

void SvcREALLockObject(REALobject object) {
    HostCore& core = HostCore::Enter("REALLockObject");
    // Counted ahead of the null test, so a call with a null object counts too. SvcREALUnlockObject
    // does not lower it itself: this tallies calls rather than locks still held.
    ++core.pluginLocks;
    if (object) core.LockObject(object, "REALLockObject");
}

void SvcREALUnlockObject(REALobject object) {
    HostCore& core = HostCore::Enter("REALUnlockObject");
    if (object) core.UnlockObject(object, "REALUnlockObject");
}

// Answers the function that raises an event, or null when this object has no handler for it. The
// handler only decides between the two; the address returned is the event's own code.
REALproc SvcGetEventInstance(REALobject object, uintptr_t eventWord) {
    HostCore& core = HostCore::Enter("GetEventInstance");
    ObjectHeader* header = core.LiveObject(object, "GetEventInstance");
    EventRec* event = core.FindEvent(eventWord);
    if (!event) Fatal("GetEventInstance: " + std::to_string(eventWord) + " is not the host word of any event");
    // IsA also accepts an object of a derived class for an event its base class declares.
    if (!header->cls->IsA(event->owner))
        Fatal("GetEventInstance: a " + header->cls->name + " has no event " + event->owner->name + "." +
              event->decl.name);
    if (!header->handlers) return nullptr;
    auto it = header->handlers->find(event->decl.name);
    // An entry that is present but empty counts as no handler.
    if (it == header->handlers->end() || !it->second) return nullptr;
    return reinterpret_cast<REALproc>(event->code);
}

REALobject SvcPluginNewInstance(const char* className) {
    HostCore& core = HostCore::Enter("PluginNewInstance");
    if (!className) Fatal("PluginNewInstance: null class name");
    ClassInfo* cls = core.FindClass(className);
    // An unknown class answers null, while a null name aborts above.
    return cls ? core.NewObject(cls, nullptr) : nullptr;
}

REALclassRef SvcpluginObjectType(const char* className) {
    HostCore& core = HostCore::Enter("pluginObjectType");
    if (!className) Fatal("pluginObjectType: null class name");
    // The handle is the ClassInfo pointer itself under another type, null for an unknown class;
    // SvcCreateInstance casts it back.
    return reinterpret_cast<REALclassRef>(core.FindClass(className));
}

REALobject SvcCreateInstance(REALclassRef classRef) {
    HostCore& core = HostCore::Enter("CreateInstance");
    if (!classRef) return nullptr;
    // The cast alone proves nothing about the handle, so the core must recognise it before an
    // object is made from it.
    ClassInfo* cls = core.ResolveClassHandle(reinterpret_cast<ClassInfo*>(classRef));
    if (!cls) Fatal("CreateInstance: not a class handle");
    return core.NewObject(cls, nullptr);
}

void SvcRuntimeRaiseException(REALobject exception) {
    HostCore& core = HostCore::Enter("RuntimeRaiseException");
    if (!exception) return;
    Object held = core.HoldObject(exception, "RuntimeRaiseException");
    Frame* frame = core.CurrentFrame();
    // Outside any frame the place is left empty.
    std::string where = frame ? frame->Where() : "";
    // make_exception_ptr packs the exception without throwing it here; Raise decides how it
    // travels on.
    core.Raise(std::make_exception_ptr(ScriptException(std::move(held), where)));
}

}  // extern "C"

struct ServiceEntry {
    const char* name;
    // Untyped so that functions of different signatures fit one table; the caller must cast back
    // to the exact signature.
    void* entry;
};

#define SERVICE(name, function) \
    { name, reinterpret_cast<void*>(&function) }
const ServiceEntry kServices[] = {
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

// Looks a service up by exact, case-sensitive name: "pluginObjectType" is found,
// "PluginObjectType" is not.
extern "C" void* Resolve(const char* name) {
    if (!name) return nullptr;
    // The temporary string lives until this statement ends, so Enter may read the text only during
    // the call.
    HostCore& core = HostCore::Enter(("the resolver, asked for " + std::string(name) + ",").c_str());
    // Tested before the table, so a service listed in the options looks absent although it is
    // implemented.
    if (core.options.without.count(std::string_view(name))) return nullptr;
    for (const ServiceEntry& service : kServices)
        if (std::strcmp(service.name, name) == 0) return service.entry;
    // An unknown name is answered with null instead of aborting, which lets the plugin probe for a
    // service.
    return nullptr;
}

}  // namespace

REALResolver HostResolver() { return &Resolve; }

}  // namespace tavrel::host
