// The host's inner working: classes, objects, strings, plugin call frames.
// Only the script's thread touches any of it; the services check that first.
#pragma once

#include <ffi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Declaration.h"
#include "Host.h"

namespace tavrel::host {

// How a value of a declared type crosses the interface.
enum class Kind { Void, Integer, Boolean, Single, Double, String, Object };
Kind KindOfType(std::string_view type);  // a class name (known or not) is Object
ffi_type* FfiTypeOf(Kind kind);
size_t SizeOfKind(Kind kind);  // bytes of a direct field

struct ClassInfo;

// A callable member or global method.
struct MethodRec {
    std::string text;   // the declaration as registered
    std::string label;  // "Class.Name" or "Name", for messages
    Declaration decl;
    ClassInfo* owner = nullptr;  // null for a global method
    REALproc function = nullptr;
    std::vector<Kind> params;
    Kind result = Kind::Void;
    std::vector<ffi_type*> ffiArgs;
    ffi_cif cif{};
};

struct PropertyRec {
    PropertyDefinition* def = nullptr;
    std::string name;
    std::string type;
    std::string label;
    Kind kind = Kind::Integer;
    ClassInfo* owner = nullptr;
    uintptr_t blockOffset = 0;  // where the registering record's data lies in an object
    bool direct = false;
    bool readable = false;
    bool writable = false;
    ffi_type* getArgs[2]{};
    ffi_type* setArgs[3]{};
    ffi_cif getCif{};
    ffi_cif setCif{};
};

struct EventRec {
    std::string text;
    Declaration decl;
    ClassInfo* owner = nullptr;
    uintptr_t word = 0;
    std::vector<Kind> params;
    Kind result = Kind::Void;
    std::vector<ffi_type*> ffiArgs;
    ffi_cif cif{};
    ffi_closure* closure = nullptr;
    void* code = nullptr;  // the entry handed to the plugin
    std::string label;     // "event handler Class.Name", for the entry's checks and frames
};

struct ClassInfo {
    std::string name;
    ClassInfo* super = nullptr;
    bool builtIn = false;
    void (*constructor)(REALobject) = nullptr;
    void (*destructor)(REALobject) = nullptr;
    uintptr_t dataOffset = 0;  // this class's block in an object
    uint32_t dataSize = 0;     // grows with extension data
    int subclasses = 0;
    int64_t instancesMade = 0;
    std::vector<PropertyRec*> properties;
    std::vector<MethodRec*> methods;
    std::vector<EventRec*> events;

    uintptr_t BlockEnd() const;  // offset where a subclass's block may start
    bool IsA(const ClassInfo* other) const;
};

enum class ObjectState : uint8_t { Alive, Dying, Zombie };

// The memory of a host object: this header, then each class's block.
struct ObjectHeader {
    uint64_t magic;
    ClassInfo* cls;
    int64_t refs;
    uint64_t serial;
    Handlers* handlers;  // owned, may be null
    ObjectState state;
};

// A host string: the shared layout first, so the handle is its address.
struct StringRec {
    REALstringLayout layout;
    int64_t refs;
    uint64_t serial;
};

// A set of addresses, open addressing with linear probing: what every lock,
// release and check of a string or object asks, so it allocates nothing per
// entry and finds one in a probe or two.
template <class T>
class AddressSet {
public:
    bool Contains(const T* key) const {
        if (!key || slots_.empty()) return false;
        for (size_t i = Home(key);; i = (i + 1) & Mask()) {
            if (slots_[i] == key) return true;
            if (!slots_[i]) return false;
        }
    }
    void Insert(T* key) {
        if ((size_ + 1) * 2 > slots_.size()) Grow();
        size_t i = Home(key);
        while (slots_[i] && slots_[i] != key) i = (i + 1) & Mask();
        if (!slots_[i]) ++size_;
        slots_[i] = key;
    }
    void Erase(const T* key) {
        if (!key || slots_.empty()) return;
        size_t i = Home(key);
        while (slots_[i] != key) {
            if (!slots_[i]) return;
            i = (i + 1) & Mask();
        }
        // Backward shift: each entry after the hole that may move into it does,
        // so that no probe ever stops early at a hole.
        for (size_t j = (i + 1) & Mask(); slots_[j]; j = (j + 1) & Mask()) {
            size_t home = Home(slots_[j]);
            if (((j - home) & Mask()) >= ((j - i) & Mask())) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
        --size_;
    }
    size_t Size() const { return size_; }
    template <class F>
    void ForEach(F&& f) const {
        for (T* key : slots_)
            if (key) f(key);
    }

private:
    size_t Mask() const { return slots_.size() - 1; }
    size_t Home(const T* key) const {
        auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
    }
    void Grow() {
        std::vector<T*> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
        size_ = 0;
        for (T* key : old)
            if (key) Insert(key);
    }
    std::vector<T*> slots_;  // a power of two long, at most half full
    size_t size_ = 0;
};

// Host values live for the process, not one host: a plugin keeps what it
// caches across hosts loaded one after another.
struct ValueStore {
    struct Freed {
        void* block;
        size_t size;
    };
    AddressSet<ObjectHeader> objects;
    AddressSet<StringRec> strings;
    // Freed memory kept back a while, so a late release is caught by address:
    // a ring, the oldest block handed back to the allocator when a new one
    // comes. Only a failing check searches it, so nothing indexes it.
    std::vector<Freed> quarantine;
    size_t quarantineNext = 0;  // the oldest once the ring is full
    bool IsQuarantined(const void* block) const;
    std::unordered_set<const ClassInfo*> classes;  // of every host so far
    uint64_t serial = 0;
    // Bytes allocated for strings and objects so far, with their bookkeeping:
    // what a script's collector is told its values cost.
    uint64_t allocatedBytes = 0;
};
ValueStore& Values();

// One call from the host into the plugin; collects what the call raised.
struct Frame {
    const std::string* label;  // a member's, or null for own
    std::string own;
    std::exception_ptr pending;
    const std::string& Where() const { return label ? *label : own; }
};

// The most parameters a declaration may have.
constexpr size_t kMaxParams = 16;

class HostCore {
public:
    explicit HostCore(HostOptions options);
    // Ends the host. Its records stay, since the plugin may keep objects,
    // strings and class handles past it.
    void End();

    // The host whose services the plugin reaches; aborts when none, or when
    // called from a thread other than the script's.
    static HostCore& Enter(const char* service);
    static HostCore* Current();
    bool OnScriptThread() const { return std::this_thread::get_id() == scriptThread_; }
    void CheckThread(const char* what) const;

    HostOptions options;

    // Registration, by the plugin, during its entry only.
    void Load(REALPluginMainProc entry, void* library);
    void RegisterVersion(int32_t version);
    void RegisterClass(ClassDefinition* def);
    void RegisterExtension(ClassDefinition* def);
    void RegisterMethod(MethodDefinition* def);
    void LoadError(std::string message);
    // Once registration has run: every type a member names is a built-in
    // type or a class by then registered, spelled exactly.
    void CheckDeclaredTypes();
    bool IsKnownType(std::string_view type) const;

    // Classes.
    ClassInfo* FindClass(std::string_view name) const;
    // A class handle given out by this host or an earlier one (a plugin may
    // keep one across hosts); null when it is none.
    ClassInfo* ResolveClassHandle(const ClassInfo* handle) const;
    EventRec* FindEvent(uintptr_t word) const;
    PropertyRec* FindProperty(const ClassInfo* cls, std::string_view name) const;
    const std::vector<MethodRec*>& FindMethods(const ClassInfo* cls, std::string_view name) const;
    const EventRec* FindEventByName(const ClassInfo* cls, std::string_view name) const;
    const std::vector<MethodRec*>& FindGlobals(std::string_view name) const;

    // Objects. NewObject answers null for a class with no instances to give.
    REALobject NewObject(ClassInfo* cls, std::unique_ptr<Handlers> handlers);
    ObjectHeader* LiveObject(REALobject object, const char* service) const;  // aborts if none
    ObjectHeader* FindObject(REALobject object) const;                       // null if none
    void LockObject(REALobject object, const char* service);
    void UnlockObject(REALobject object, const char* service);
    Object Adopt(REALobject object) { return Object(this, object); }
    Object HoldObject(REALobject object, const char* service);
    Object SystemObject();

    // Strings.
    REALstring BuildString(const void* bytes, size_t length);
    StringRec* LiveString(REALstring string, const char* service) const;  // aborts if none
    void LockString(REALstring string, const char* service);
    void UnlockString(REALstring string, const char* service);
    static std::string StringBytes(REALstring string);  // "" for null

    // Calls into the plugin. Each runs in a frame; what the plugin raised,
    // or a handler threw, is rethrown when the call returns.
    void PushFrame(std::string where);
    void PushFrame(const std::string* label);  // label outlives the frame
    void PopFrame();                           // rethrows what the frame collected
    void PopFrameQuietly();
    void Raise(std::exception_ptr error);
    Frame* CurrentFrame() { return frames_.empty() ? nullptr : &frames_.back(); }

    Value CallMethod(const MethodRec& method, REALobject self, const std::vector<Value>& args);
    Value GetProperty(const PropertyRec& property, REALobject self);
    void SetProperty(const PropertyRec& property, REALobject self, const Value& value);
    const MethodRec& ChooseOverload(const std::vector<MethodRec*>& candidates, const std::vector<Value>& args) const;
    int MatchScore(Kind kind, const std::string& type, const Value& value) const;
    static void EventEntry(ffi_cif* cif, void* result, void** args, void* user);

    // Bookkeeping.
    LiveCounts Count(uint64_t sinceSerial) const;
    void MarkBaseline() { baseline_ = Values().serial; }
    uint64_t Baseline() const { return baseline_; }

    std::vector<Registration> registrations;
    int32_t pluginVersion = 0;
    std::vector<ClassInfo*> classOrder;  // plugin classes, registration order
    std::vector<std::string> globalOrder;
    uint64_t handlersEntered = 0;     // event handlers the host has run
    uint64_t pollWaits = 0;           // waits of the polling helpers
    uint64_t pluginLocks = 0;         // REALLockObject calls, so the helpers see a poll that worked on an object
    PollPacer::History pacing;        // what the polling helpers learned of its events
    MethodRec* pollMethod = nullptr;  // TSPoll(), once looked up (the registrations stay as they are)

private:
    void AddBuiltIn(const char* name, ClassInfo* super);
    ClassInfo* NewClass(std::string name, ClassInfo* super, uint32_t dataSize);
    void AddMembers(ClassInfo* cls, ClassDefinition* def, uintptr_t blockOffset, Registration& reg);
    void AddProperty(ClassInfo* cls, PropertyDefinition* def, uintptr_t blockOffset, uint32_t blockSize,
                     Registration& reg);
    MethodRec* NewMethod(MethodDefinition* def, ClassInfo* owner);
    void AddEvent(ClassInfo* cls, EventDefinition* def, Registration& reg);
    void Destroy(ObjectHeader* header);
    void FreeObject(ObjectHeader* header);
    void ReleaseDirectFields(ObjectHeader* header);
    void FreeString(StringRec* rec);
    [[noreturn]] void BadObject(REALobject object, const char* service) const;
    [[noreturn]] void BadString(REALstring string, const char* service) const;

    std::thread::id scriptThread_;
    bool loading_ = false;
    bool loaded_ = false;
    std::vector<std::string> loadErrors_;

    std::vector<std::unique_ptr<ClassInfo>> classes_;
    std::unordered_map<std::string, ClassInfo*> classByName_;
    std::vector<std::unique_ptr<PropertyRec>> properties_;
    std::vector<std::unique_ptr<MethodRec>> methods_;
    std::vector<std::unique_ptr<EventRec>> events_;
    std::map<std::string, std::vector<MethodRec*>, std::less<>> globals_;
    using MethodsByName = std::map<std::string, std::vector<MethodRec*>, std::less<>>;
    mutable std::unordered_map<const ClassInfo*, MethodsByName> methodCache_;
    ClassInfo* systemClass_ = nullptr;
    REALobject system_ = nullptr;  // one reference held by the host

    void Quarantine(void* block, size_t size);
    void Unquarantine(const ValueStore::Freed& freed);
    std::vector<Frame> frames_;
    uint64_t baseline_ = 0;
};

[[noreturn]] void Fatal(const std::string& message);

// The resolver handed to the plugin: a service name to its entry, or null for
// a service the options leave out.
REALResolver HostResolver();

}  // namespace tavrel::host
