/*
 * Wraps each host function the plugin uses in a C++ function that copes with the host not having
 * it. SetHostResolver must come first: until then the wrappers find no service and give their
 * empty answers. Each wrapper fetches its pointer through its own accessor, which asks the
 * resolver by name and caches the reply. The string readers work differently, reading the host's
 * memory layout directly and needing no service.
 */
#include "core/HostServices.h"

#include <atomic>

#include "core/PluginEntry.h"

namespace {

std::atomic<REALResolver> gResolver{nullptr};

// One lookup per service for the life of the library. Only the script's
// thread calls host services, but the cache is atomic so that a stray call
// from elsewhere can never tear it.
template <class Proc>
Proc Service(std::atomic<void*>& slot, std::atomic<bool>& looked, const char* name) {
    // The acquire here pairs with the release below: a thread that sees the flag set also sees the
    // pointer stored before it. Swapping the two stores would let a reader take the initial null
    // for the answer.
    if (!looked.load(std::memory_order_acquire)) {
        REALResolver resolver = gResolver.load(std::memory_order_acquire);
        void* entry = resolver ? resolver(name) : nullptr;
        slot.store(entry, std::memory_order_relaxed);
        // Without a resolver the flag stays false, so an early call does not fix the service as
        // absent. Once a resolver has answered, even a null is final, and a resolver set later is
        // not asked for this name.
        looked.store(resolver != nullptr, std::memory_order_release);
    }
    return reinterpret_cast<Proc>(slot.load(std::memory_order_relaxed));
}

// Each use makes one accessor with its own pair of statics. The name is also the text given to the
// resolver, so its spelling and case must be exactly the host's.
#define HOST_SERVICE(Type, name)                   \
    Type name##Service() {                         \
        static std::atomic<void*> slot{nullptr};   \
        static std::atomic<bool> looked{false};    \
        return Service<Type>(slot, looked, #name); \
    }

HOST_SERVICE(RegisterPluginVersionProc, RegisterPluginVersion)
HOST_SERVICE(PluginRegisterClassProc, PluginRegisterClass)
HOST_SERVICE(PluginRegisterClassExtensionProc, PluginRegisterClassExtension)
HOST_SERVICE(PluginRegisterMethodProc, PluginRegisterMethod)
HOST_SERVICE(REALGetRBVersionProc, REALGetRBVersion)
HOST_SERVICE(REALinRuntimeProc, REALinRuntime)
HOST_SERVICE(REALBuildStringProc, REALBuildString)
HOST_SERVICE(StringGetCStringProc, StringGetCString)
HOST_SERVICE(REALLockStringProc, REALLockString)
HOST_SERVICE(REALUnlockStringProc, REALUnlockString)
HOST_SERVICE(REALLockObjectProc, REALLockObject)
HOST_SERVICE(REALUnlockObjectProc, REALUnlockObject)
HOST_SERVICE(GetEventInstanceProc, GetEventInstance)
HOST_SERVICE(PluginNewInstanceProc, PluginNewInstance)
HOST_SERVICE(pluginObjectTypeProc, pluginObjectType)
HOST_SERVICE(CreateInstanceProc, CreateInstance)
HOST_SERVICE(RuntimeRaiseExceptionProc, RuntimeRaiseException)

#undef HOST_SERVICE

const REALstringLayout* Layout(REALstring string) { return reinterpret_cast<const REALstringLayout*>(string); }

// A zero length byte followed by a zero character, so that HostStringBytes, which steps over the
// first byte, still points at a readable, terminated empty text.
const unsigned char kEmptyPascal[2] = {0, 0};

}  // namespace

std::mutex gCreationLock;

void SetHostResolver(REALResolver resolver) { gResolver.store(resolver, std::memory_order_release); }

void HostRegisterPluginVersion(int32_t version) {
    if (auto f = RegisterPluginVersionService()) f(version);
}
void HostRegisterClass(ClassDefinition* definition) {
    if (auto f = PluginRegisterClassService()) f(definition);
}
void HostRegisterClassExtension(ClassDefinition* definition) {
    if (auto f = PluginRegisterClassExtensionService()) f(definition);
}
void HostRegisterMethod(MethodDefinition* definition) {
    if (auto f = PluginRegisterMethodService()) f(definition);
}

double HostGetVersion() {
    auto f = REALGetRBVersionService();
    return f ? f() : 0.0;
}
bool HostInRuntime() {
    auto f = REALinRuntimeService();
    return f ? f() : false;
}

// The host takes a signed 32-bit length; a longer text is refused with null, as the cast would
// change its length.
REALstring HostBuildString(const void* bytes, size_t length) {
    auto f = REALBuildStringService();
    if (!f || length > INT32_MAX) return nullptr;
    return f(static_cast<const char*>(bytes), static_cast<int32_t>(length));
}
void HostLockString(REALstring string) {
    if (!string) return;
    if (auto f = REALLockStringService()) f(string);
}
void HostUnlockString(REALstring string) {
    if (!string) return;
    if (auto f = REALUnlockStringService()) f(string);
}
const char* HostStringGetCString(REALstring string) {
    auto f = StringGetCStringService();
    return (f && string) ? f(string) : nullptr;
}
const unsigned char* HostStringPascal(REALstring string) {
    if (!string || !Layout(string)->pascalText) return kEmptyPascal;
    return Layout(string)->pascalText;
}
const unsigned char* HostStringBytes(REALstring string) { return HostStringPascal(string) + 1; }
// Read from the layout's byteLength and not from the length byte before the characters, which can
// count no further than 255.
uint32_t HostStringLength(REALstring string) {
    if (!string || !Layout(string)->pascalText) return 0;
    return static_cast<uint32_t>(Layout(string)->byteLength);
}

// The length is passed explicitly, so zero bytes inside the string are copied too.
std::string HostStringText(REALstring string) {
    return std::string(reinterpret_cast<const char*>(HostStringBytes(string)), HostStringLength(string));
}

// The field takes a reference of its own and leaves the caller's alone. A string fresh from
// HostBuildString thus has two afterwards, and the caller must still unlock one. A null value
// empties the field.
void HostReplaceString(REALstring* field, REALstring value) {
    if (*field == value) return;
    // Locking comes first so that the new string is already held when the old one is let go.
    HostLockString(value);
    HostUnlockString(*field);
    *field = value;
}
REALstring HostCopyStringRef(REALstring value) {
    HostLockString(value);
    return value;
}

void HostLockObject(REALobject object) {
    if (!object) return;
    if (auto f = REALLockObjectService()) f(object);
}
void HostUnlockObject(REALobject object) {
    if (!object) return;
    if (auto f = REALUnlockObjectService()) f(object);
}
// Null when the service is missing; RaiseEvent and RaiseEventWithCode skip a null handler.
REALproc HostGetEventInstance(REALobject object, const EventDefinition* event) {
    auto f = GetEventInstanceService();
    return f ? f(object, event->hostWord) : nullptr;
}
REALobject HostPluginNewInstance(const char* className) {
    auto f = PluginNewInstanceService();
    return f ? f(className) : nullptr;
}
REALclassRef HostPluginObjectType(const char* className) {
    auto f = pluginObjectTypeService();
    return f ? f(className) : nullptr;
}
REALobject HostCreateInstance(REALclassRef classRef) {
    auto f = CreateInstanceService();
    return (f && classRef) ? f(classRef) : nullptr;
}
void HostRaiseException(REALobject exception) {
    if (!exception) return;
    if (auto f = RuntimeRaiseExceptionService()) f(exception);
}

// A host version of 0.0, meaning unknown, also takes the path for hosts below 4.0, which ignores
// both the cache and the fallback flag.
REALobject HostNewInstanceOf(const char* className, REALclassRef* cachedClass, bool fallBackToNewInstance) {
    if (gHostVersion < 4.0f) return HostPluginNewInstance(className);
    // Only a found class is kept; after a null the next call asks again.
    if (!*cachedClass) *cachedClass = HostPluginObjectType(className);
    // The fallback covers a missing class handle only. If CreateInstance then yields null, that
    // null is returned.
    if (*cachedClass) return HostCreateInstance(*cachedClass);
    return fallBackToNewInstance ? HostPluginNewInstance(className) : nullptr;
}
