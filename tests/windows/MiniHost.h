// A small host for the Windows build: it loads the plugin, gives it the host
// services with the reference host's strictness (reference counts checked,
// values leaked or over-released reported, services only from the script
// thread) and calls the registered entries by casting them to the types their
// declarations give. It knows only the declarations its callers name.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "PluginInterface.h"

namespace mini {

// Ends the process with a message: the plugin broke a host rule.
[[noreturn]] void Fatal(const std::string& message);

// A failed expectation of a smoke step.
struct Failure {
    std::string message;
};
void Check(bool condition, const std::string& message);

// One event the plugin raised on a test-made object.
struct Event {
    REALobject object = nullptr;
    std::string name;          // "DataAvailable", "Error", ...
    int32_t a = 0;             // first Integer argument
    int32_t b = 0;             // second Integer argument
    REALobject arg = nullptr;  // an object argument, borrowed for the handler's duration
};

struct ClassInfo;

struct PropInfo {
    PropertyDefinition* def = nullptr;
    std::string name;
    std::string type;
    uintptr_t block = 0;  // where the registering record's data lies in an object
};

struct MethodInfo {
    std::string declaration;
    REALproc function = nullptr;
};

struct ClassInfo {
    std::string name;
    ClassInfo* super = nullptr;
    void (*constructor)(REALobject) = nullptr;
    void (*destructor)(REALobject) = nullptr;
    uintptr_t dataOffset = 0;
    uint32_t dataSize = 0;
    int instances = 0;
    std::vector<PropInfo> properties;
    std::vector<MethodInfo> methods;
    std::vector<std::string> events;
    uintptr_t BlockEnd() const;
    bool IsA(const ClassInfo* other) const;
};

// Loads the library and runs its entry; Fatal when it cannot.
void Load(const char* path);

// What the plugin did during its entry, in order: "version 5", "read host version",
// "method <declaration>", "class <name>", "extension <name>".
const std::vector<std::string>& RegistrationLog();

ClassInfo* FindClass(const std::string& name);
const MethodInfo* FindGlobal(const std::string& declaration);

// Host strings and objects the test holds; each releases its reference.
class Str {
public:
    Str() = default;
    explicit Str(REALstring s) : s_(s) {}  // adopts one reference
    Str(const std::string& text);
    Str(const Str& other);
    Str& operator=(const Str& other);
    ~Str();
    REALstring get() const { return s_; }
    bool isNil() const { return s_ == nullptr; }
    std::string text() const;  // "" for nil
private:
    REALstring s_ = nullptr;
};

class Obj {
public:
    Obj() = default;
    explicit Obj(REALobject o) : o_(o) {}  // adopts one reference
    static Obj Hold(REALobject o);         // adds one
    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    ~Obj();
    REALobject get() const { return o_; }
    bool isNil() const { return o_ == nullptr; }
    void reset();
    std::string className() const;

private:
    REALobject o_ = nullptr;
};

// A new instance whose every event has a handler.
Obj New(const std::string& className);
Obj System();

// Events go to this function while a step runs; handlers must not throw.
void OnEvent(std::function<void(const Event&)> handler);
// Notes a failure found inside a handler; the next poll reports it.
void HandlerFailed(const std::string& message);

// Calls TSPoll until `done` answers true, or fails after `seconds`. Waits a
// millisecond between polls that raised nothing.
void PollUntil(const std::function<bool()>& done, double seconds, const std::string& what);
// Calls TSPoll `count` times, waiting a millisecond between them.
void PollFor(int count);

// Host and plugin bookkeeping.
void MarkBaseline();
std::string LiveSinceBaseline();  // "" when nothing made since the baseline is alive
// A string the plugin keeps for its own life by design (TSErrorToString's
// messages): not a leak, whenever it was made.
void KeptByThePlugin(REALstring s);
// The exception the last call raised, or nil; taken by the caller.
Obj TakeRaised();

// Calling members by declaration.
const MethodInfo* FindMethod(const ClassInfo* cls, const std::string& declaration);
const PropInfo* FindProperty(const ClassInfo* cls, const std::string& name);
ClassInfo* ClassOf(REALobject object);
void AddStringReference(REALstring s);
void BeginCall();
void EndCall();

template <class R, class... A>
R Call(const Obj& self, const std::string& declaration, A... args) {
    const MethodInfo* m = FindMethod(ClassOf(self.get()), declaration);
    Check(m != nullptr, self.className() + " has no method \"" + declaration + "\"");
    auto f = reinterpret_cast<R (*)(REALobject, A...)>(m->function);
    BeginCall();
    if constexpr (std::is_void_v<R>) {
        f(self.get(), args...);
        EndCall();
    } else {
        R r = f(self.get(), args...);
        EndCall();
        return r;
    }
}

template <class R, class... A>
R CallGlobal(const std::string& declaration, A... args) {
    const MethodInfo* m = FindGlobal(declaration);
    Check(m != nullptr, "no global method \"" + declaration + "\"");
    auto f = reinterpret_cast<R (*)(A...)>(m->function);
    BeginCall();
    if constexpr (std::is_void_v<R>) {
        f(args...);
        EndCall();
    } else {
        R r = f(args...);
        EndCall();
        return r;
    }
}

// Properties by name: Integer int32_t, Boolean bool, Double double, String
// REALstring (a getter's string carries one reference for the caller).
template <class T>
T Get(const Obj& self, const std::string& name) {
    const PropInfo* p = FindProperty(ClassOf(self.get()), name);
    Check(p != nullptr, self.className() + " has no property " + name);
    if (p->def->getter == REAL_DIRECT_ACCESS) {
        T value;
        std::memcpy(&value, reinterpret_cast<char*>(self.get()) + p->block + p->def->param, sizeof value);
        if constexpr (std::is_same_v<T, REALstring>) AddStringReference(value);
        return value;
    }
    Check(p->def->getter != nullptr, name + " cannot be read");
    BeginCall();
    T value = reinterpret_cast<T (*)(REALobject, uintptr_t)>(p->def->getter)(self.get(), p->def->param);
    EndCall();
    return value;
}

template <class T>
void Set(const Obj& self, const std::string& name, T value) {
    const PropInfo* p = FindProperty(ClassOf(self.get()), name);
    Check(p != nullptr, self.className() + " has no property " + name);
    if (p->def->setter == REAL_DIRECT_ACCESS) {
        Check(!std::is_same_v<T, REALstring>, "the smoke host sets no direct String field");
        std::memcpy(reinterpret_cast<char*>(self.get()) + p->block + p->def->param, &value, sizeof value);
        return;
    }
    Check(p->def->setter != nullptr, name + " cannot be written");
    BeginCall();
    reinterpret_cast<void (*)(REALobject, uintptr_t, T)>(p->def->setter)(self.get(), p->def->param, value);
    EndCall();
}

inline int32_t GetInt(const Obj& o, const std::string& n) { return Get<int32_t>(o, n); }
inline bool GetBool(const Obj& o, const std::string& n) { return Get<bool>(o, n); }
inline Str GetStr(const Obj& o, const std::string& n) { return Str(Get<REALstring>(o, n)); }

}  // namespace mini
