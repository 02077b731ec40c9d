// The reference host: loads a plugin, gives it the host services, and lets
// tests and scripts create its objects and call its members by name.
//
// Everything here runs on the script's thread, the thread that constructed the
// Host. A host service the plugin calls from any other thread aborts the
// process with a message naming the service; so does releasing a string or an
// object more often than it was locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PluginInterface.h"

namespace tavrel::host {

class Host;
class HostCore;

// Misuse of the host API (unknown class or member, wrong arguments, a plugin
// that fails to load). The message names the member concerned.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A handle holding one host reference to an object; nil when empty. Copying
// locks the object again, destruction releases the reference. Handles must be
// dropped before their Host ends, and only on the script's thread.
class Object {
public:
    Object() = default;
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    bool IsNil() const { return raw_ == nullptr; }
    explicit operator bool() const { return raw_ != nullptr; }
    std::string ClassName() const;  // "" for nil
    REALobject Raw() const { return raw_; }
    // The instance data block of className (a class of this object's chain),
    // where the plugin finds it; null when the class is not in the chain.
    void* InstanceData(std::string_view className) const;
    // False once the object's destructors have run (a handle kept past them).
    bool IsAlive() const;
    // Drops the reference now; the handle becomes nil.
    void Reset();

    friend bool operator==(const Object& a, const Object& b) { return a.raw_ == b.raw_; }

private:
    friend class HostCore;
    Object(HostCore* core, REALobject raw);  // adopts one reference
    HostCore* core_ = nullptr;
    REALobject raw_ = nullptr;
};

enum class Type { Nil, Integer, Boolean, Single, Double, String, Object };
const char* TypeName(Type type);

// A value crossing between the host and the plugin. Strings are byte-exact
// (embedded NULs kept).
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(int32_t v) : v_(v) {}
    Value(bool v) : v_(v) {}
    Value(float v) : v_(v) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(Object v);

    Type GetType() const { return static_cast<Type>(v_.index()); }
    bool IsNil() const { return GetType() == Type::Nil; }
    // Each throws HostError when the value holds another type. AsObject of
    // Nil gives a nil handle.
    int32_t AsInteger() const;
    bool AsBoolean() const;
    float AsSingle() const;
    double AsDouble() const;  // also Single or Integer, widened
    const std::string& AsString() const;
    const Object& AsObject() const;

    std::string ToString() const;  // for messages and traces
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::monostate, int32_t, bool, float, double, std::string, Object> v_;
};

// Raised by the plugin with RuntimeRaiseException; surfaces when the plugin
// call that raised it returns. what() names the exception's class.
class ScriptException : public std::runtime_error {
public:
    ScriptException(Object raised, const std::string& where);
    const std::string& ClassName() const { return className_; }
    const Object& Exception() const { return exception_; }

private:
    Object exception_;
    std::string className_;
};

// Handlers of one object's events, by event name. A handler gets the object
// first, then the event's declared arguments. An exception thrown by a
// handler surfaces when the plugin call that raised the event returns.
using Handler = std::function<void(Object self, std::vector<Value> args)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

struct HostOptions {
    double version = 5.0;                        // answer of "REALGetRBVersion"
    std::set<std::string, std::less<>> without;  // services the resolver does not know
    bool scriptsRunning = true;                  // answer of "REALinRuntime"
};

// A property as registered.
struct PropertyInfo {
    std::string name;
    std::string type;
    std::optional<std::string> group;
    bool readable = false;
    bool writable = false;
    bool direct = false;
    uintptr_t param = 0;
};

// One registration call as the host received it.
struct Registration {
    enum class Kind { Class, Method, Extension };
    Kind kind = Kind::Class;
    std::string name;                      // class, method or extended class name
    std::optional<std::string> superName;  // classes only; as given
    uint32_t dataSize = 0;
    std::vector<PropertyInfo> properties;
    std::vector<std::string> methods;  // declarations
    std::vector<std::string> events;   // declarations
    std::string declaration;           // global methods only
};

// Live host strings and objects (objects counted by class name).
struct LiveCounts {
    int strings = 0;
    std::map<std::string, int> objects;
    bool Empty() const { return strings == 0 && objects.empty(); }
    std::string ToString() const;  // "strings 2, TCPEndpoint 1"
    friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
};

enum class MemberKind { None, Property, Method, Event };

class Host {
public:
    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads a plugin with dlopen and calls its REALPluginMain, or calls a
    // statically linked entry. One plugin per host. Throws HostError when the
    // plugin cannot be loaded or registers something malformed. Marks the
    // leak baseline afterwards, so what registration keeps is not a leak.
    void LoadPlugin(const std::string& path);
    void LoadEntry(REALPluginMainProc entry);

    // Creates an instance of a class with handlers for its events (unknown
    // event names are a HostError). Constructors run base first.
    Object New(std::string_view className, Handlers handlers = {});
    // A new handle on an object the test reached by other means (one more lock).
    Object Hold(REALobject raw);

    Value Get(const Object& object, std::string_view property);
    void Set(const Object& object, std::string_view property, Value value);
    // The overload is chosen by the number and types of the arguments.
    Value Call(const Object& object, std::string_view method, std::vector<Value> args = {});
    Value CallGlobal(std::string_view method, std::vector<Value> args = {});
    // The one SystemClass instance, with the members extensions gave it.
    Object System();

    // Calls TSPoll until condition() holds (checked before each call) or
    // timeoutMs pass; answers whether it held. Paced by a PollPacer.
    bool PollUntil(const std::function<bool()>& condition, int timeoutMs = 10000);
    // One TSPoll; answers how many event handlers ran during it.
    int Poll();
    // How often the polling helpers (PollPacer) have waited for lack of events.
    uint64_t PollWaits() const;

    void SetScriptsRunning(bool running);
    const HostOptions& Options() const;

    // Leak checks. Live() counts everything alive; LiveSinceBaseline() only
    // what was created after the last MarkBaseline() and is still alive.
    int LiveStrings() const;
    std::map<std::string, int> LiveObjects() const;
    LiveCounts Live() const;
    void MarkBaseline();
    LiveCounts LiveSinceBaseline() const;
    // Bytes allocated for host strings and objects since the process began
    // (never decreasing), so a scripting layer can pace its collector by them.
    uint64_t AllocatedBytes() const;

    // The registration as received, in order, and its listings.
    const std::vector<Registration>& Registrations() const;
    int32_t PluginVersion() const;  // as given to RegisterPluginVersion, 0 before
    std::string DescribeText() const;
    std::string DescribeJson() const;
    std::string DescribeMarkdown() const;

    // For the scripting layer: what a name means on an object or class.
    MemberKind FindMember(const Object& object, std::string_view name) const;
    MemberKind FindMember(std::string_view className, std::string_view name) const;
    bool IsClass(std::string_view className) const;
    std::vector<std::string> ClassNames() const;  // plugin classes, registration order
    std::vector<std::string> GlobalMethodNames() const;
    std::vector<std::string> EventNames(std::string_view className) const;

private:
    friend class PollPacer;
    std::unique_ptr<HostCore> core_;
};

// Paces a polling loop. After a TSPoll that raised an event the next follows
// at once, so a burst is handled at the rate the plugin raises it; after one
// that raised nothing the loop waits, a little longer each time: while the
// host's last event is less than kYieldWindowUs old it yields (at most
// kYields times), then sleeps from 10 us doubling up to 1 ms, so an idle loop
// does not keep a core busy. A spell that goes on for longer still lets the
// sleep grow with its age (a kQuietShare-th of it, up to kLongestIdleSleepUs):
// each wake costs a TSPoll and a reschedule, and after a long quiet spell a
// few milliseconds more before its first event are not what a script waits
// on. The first event brings back the short pacing at once; so does a poll
// that held an object (REALLockObject) without running a handler.
//
// Yielding through the whole of a quiet spell costs as much CPU time as the
// spell lasts. So the pacer learns how long the spells that end within the
// window last (the host's last kSpellsKept), and when the shortest of them
// leaves room for a nap of kShortestNapUs or more it first naps through the
// part of the next one that it expects to be quiet, less what a sleep overruns
// by and a margin, then yields as before. Spells shorter than that (a busy
// peer's at one connection here) are yielded through as they always were.
// A nap that ends after its event came (the first TSPoll after it raises one)
// makes it forget the spells and learn again, before napping again.
//
// The last event and the spells are the host's, not the pacer's: a loop of
// short host.poll calls, each with a pacer of its own, learns too.
class PollPacer {
public:
    static constexpr int kYieldWindowUs = 200;
    static constexpr int kYields = 4096;
    static constexpr int kShortestSleepUs = 10;
    static constexpr int kLongestSleepUs = 1000;
    static constexpr int kQuietShare = 16;
    static constexpr int kLongestIdleSleepUs = 16000;
    static constexpr int kSpellsKept = 16;
    static constexpr int kNapMarginUs = 5;
    // A nap costs a sleep's CPU time (several microseconds here) and may end
    // late: a shorter one saves too little for the risk.
    static constexpr int kShortestNapUs = 20;
    static constexpr int kFirstOverrunUs = 20;  // a sleep's overrun assumed until one is measured

    // What the pacers of one host know of its quiet spells.
    class History {
    public:
        // A spell of us microseconds ended in an event (us below the window).
        void Spell(int us);
        // A sleep asked for askedUs microseconds lasted tookUs.
        void Slept(int askedUs, int tookUs);
        // A nap overran its event: the spells are not what they seemed.
        void Forget() { spells_ = 0; }
        // How long to nap when the quiet spell is sinceUs old: 0 for none.
        int NapUs(int sinceUs) const;
        int OverrunUs() const { return overrun16_ / 16; }

        std::chrono::steady_clock::time_point lastEventAt{};  // of a TSPoll of the helpers

    private:
        int spellsUs_[kSpellsKept] = {};        // the last spells, the oldest overwritten
        int spells_ = 0;                        // how many spellsUs_ holds
        int next_ = 0;                          // where the next spell goes
        int overrun16_ = kFirstOverrunUs * 16;  // the median, in sixteenths of a microsecond
    };

    explicit PollPacer(Host& host);
    // One TSPoll, then the wait it calls for; a long one ends by the deadline
    // if the caller stops there.
    void Step(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // The back-off's sleep after the window: the sleeps-th of the spell, which
    // is quietUs old.
    static int BackOffUs(int sleeps, int quietUs);

private:
    void Sleep(int us);  // teaching the host's History how much it overran

    Host& host_;
    int quiet_ = 0;                                     // TSPoll calls in a row that raised nothing
    int sleeps_ = 0;                                    // of them, those that slept after the window
    bool napped_ = false;                               // this spell had its nap
    bool woke_ = false;                                 // the nap ended just before this TSPoll
    std::chrono::steady_clock::time_point quietAt_{};   // when the last TSPoll that raised nothing ended
    std::chrono::steady_clock::time_point workedAt_{};  // of the last that raised nothing but held an object
};

}  // namespace tavrel::host
