/*
 * Implements the public face of the host: Object handles, Values, the Host calls and the pacing of
 * TSPoll. A Host call typically checks the thread, resolves names to class or member records, and
 * passes the work to HostCore, which holds the shared state. Each non-nil Object owns one lock on
 * its raw object and gives it back in Reset, so handles must be dropped while their Host is still
 * current. PollUntil alternates its condition with PollPacer::Step, which polls once and then
 * yields, naps or backs off according to history kept in the core.
 */
#include "Host.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <thread>

#include "Describe.h"
#include "HostCore.h"

namespace tavrel::host {

const char* TypeName(Type type) {
    switch (type) {
        case Type::Nil: return "Nil";
        case Type::Integer: return "Integer";
        case Type::Boolean: return "Boolean";
        case Type::Single: return "Single";
        case Type::Double: return "Double";
        case Type::String: return "String";
        case Type::Object: return "Object";
    }
    return "?";
}

// ---- Object ----

namespace {

HostCore* CoreOf(HostCore* core, const char* what) {
    // The pointers are compared before core is used, so a handle that outlived its Host is
    // reported instead of reaching into an ended core.
    if (HostCore::Current() != core) Fatal(std::string(what) + ": the object's Host has ended");
    core->CheckThread(what);
    return core;
}

}  // namespace

// Takes no lock: the handle assumes one that the caller already holds on raw, and Reset will
// release it.
Object::Object(HostCore* core, REALobject raw) : core_(core), raw_(raw) {}

Object::Object(const Object& other) : core_(other.core_), raw_(other.raw_) {
    if (raw_) CoreOf(core_, "Object handle copy")->LockObject(raw_, "Object handle copy");
}

// The lock moves with the pointer. Clearing the source keeps its destructor from releasing the
// same lock again.
Object::Object(Object&& other) noexcept : core_(other.core_), raw_(other.raw_) { other.raw_ = nullptr; }

Object& Object::operator=(const Object& other) {
    // The copy takes its lock before the old one is released. When both handles name the same
    // object, its count therefore cannot reach zero in between.
    if (this != &other) *this = Object(other);
    return *this;
}

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        Reset();
        core_ = other.core_;
        raw_ = other.raw_;
        other.raw_ = nullptr;
    }
    return *this;
}

Object::~Object() { Reset(); }

void Object::Reset() {
    if (!raw_) return;
    REALobject raw = raw_;
    // Cleared before the unlock, so a second Reset of this handle, even one reached during the
    // release, returns at once.
    raw_ = nullptr;
    HostCore* core = CoreOf(core_, "Object handle release");
    // Every call and event drops a handle or two: the frame names a string
    // made once, not one built for each release.
    static const std::string kWhere = "release of an object";
    core->PushFrame(&kWhere);
    core->UnlockObject(raw, "Object handle release");
    core->PopFrameQuietly();
}

std::string Object::ClassName() const {
    if (!raw_) return "";
    ObjectHeader* header = CoreOf(core_, "Object::ClassName")->FindObject(raw_);
    return header ? header->cls->name : "";
}

void* Object::InstanceData(std::string_view className) const {
    if (!raw_) return nullptr;
    ObjectHeader* header = CoreOf(core_, "Object::InstanceData")->FindObject(raw_);
    // Walks from the object's own class up through its supers, since each class has its own offset
    // within the one object. The name must match exactly, and a class outside the chain gives
    // null.
    for (ClassInfo* c = header ? header->cls : nullptr; c; c = c->super)
        if (c->name == className) return reinterpret_cast<char*>(raw_) + c->dataOffset;
    return nullptr;
}

bool Object::IsAlive() const {
    if (!raw_) return false;
    ObjectHeader* header = CoreOf(core_, "Object::IsAlive")->FindObject(raw_);
    // A zombie still has a header but has been destroyed, so finding the header is not enough.
    return header && header->state != ObjectState::Zombie;
}

// ---- Value ----

Value::Value(Object v) {
    // A nil handle leaves v_ in its default state, so the Value is Nil and not an Object holding
    // nothing.
    if (!v.IsNil()) v_ = std::move(v);
}

namespace {
[[noreturn]] void WrongType(const char* wanted, Type got) {
    throw HostError(std::string("expected ") + wanted + ", got " + TypeName(got));
}
}  // namespace

int32_t Value::AsInteger() const {
    if (auto p = std::get_if<int32_t>(&v_)) return *p;
    WrongType("Integer", GetType());
}
bool Value::AsBoolean() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    WrongType("Boolean", GetType());
}
float Value::AsSingle() const {
    if (auto p = std::get_if<float>(&v_)) return *p;
    WrongType("Single", GetType());
}
double Value::AsDouble() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    // Single and Integer widen to Double without loss. The other accessors take only their own
    // type, so AsSingle refuses an Integer.
    if (auto p = std::get_if<float>(&v_)) return *p;
    if (auto p = std::get_if<int32_t>(&v_)) return *p;
    WrongType("Double", GetType());
}
const std::string& Value::AsString() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    WrongType("String", GetType());
}
const Object& Value::AsObject() const {
    // Static because a reference is returned: a local nil would be gone by the time the caller
    // used it.
    static const Object nil;
    if (auto p = std::get_if<Object>(&v_)) return *p;
    if (IsNil()) return nil;
    WrongType("an object", GetType());
}

std::string Value::ToString() const {
    char buffer[64];
    switch (GetType()) {
        case Type::Nil: return "nil";
        case Type::Integer: return std::to_string(AsInteger());
        case Type::Boolean: return AsBoolean() ? "true" : "false";
        // Nine significant digits are enough to read a Single back unchanged, and seventeen do the
        // same for a Double.
        case Type::Single: std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(AsSingle())); return buffer;
        case Type::Double: std::snprintf(buffer, sizeof buffer, "%.17g", AsDouble()); return buffer;
        case Type::String: {
            std::string out = "\"";
            // Unsigned, so bytes from 0x80 up do not turn negative and pass as control characters.
            // A line feed prints as \x0A, a quote gets a backslash, and a two-byte UTF-8 character
            // prints as two escapes.
            for (unsigned char c : AsString()) {
                if (c == '"' || c == '\\') out += '\\';
                if (c < 0x20 || c >= 0x7F) {
                    std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out + "\"";
        }
        case Type::Object: {
            // Spelled out: MinGW's %p has no 0x and pads with zeros.
            std::snprintf(buffer, sizeof buffer, " 0x%" PRIxPTR ">", reinterpret_cast<uintptr_t>(AsObject().Raw()));
            return "<" + AsObject().ClassName() + buffer;
        }
    }
    return "?";
}

// ---- ScriptException ----

namespace {
std::string ExceptionMessage(const Object& exception, const std::string& where) {
    std::string name = exception.ClassName();
    return where.empty() ? name : name + " raised in " + where;
}
}  // namespace

// The base class is built first, so the message reads raised before it is moved away. className_
// reads exception_ and therefore must be declared after it.
ScriptException::ScriptException(Object raised, const std::string& where)
    : std::runtime_error(ExceptionMessage(raised, where)),
      exception_(std::move(raised)),
      className_(exception_.ClassName()) {}

std::string LiveCounts::ToString() const {
    std::string out = "strings " + std::to_string(strings);
    for (auto& [name, count] : objects) out += ", " + name + " " + std::to_string(count);
    return out;
}

// ---- Host ----

namespace {

ObjectHeader* ObjectOf(HostCore& core, const Object& object, std::string_view what, std::string_view member) {
    core.CheckThread("Host API");
    // A lambda, so the text is put together only when a check fails and ordinary calls do not pay
    // for it.
    auto label = [&] { return std::string(what) + "(" + std::string(member) + ")"; };
    if (object.IsNil()) throw HostError(label() + ": nil object");
    ObjectHeader* header = core.FindObject(object.Raw());
    if (!header) throw HostError(label() + ": not a live object");
    // Checked after the lookup because the header still supplies the class name for the message.
    if (header->state == ObjectState::Zombie)
        throw HostError(label() + ": the " + header->cls->name + " object was destroyed");
    return header;
}

const PropertyRec& PropertyOf(HostCore& core, ObjectHeader* header, std::string_view name) {
    PropertyRec* p = core.FindProperty(header->cls, name);
    if (p) return *p;
    std::string label = header->cls->name + "." + std::string(name);
    // The name does exist, only as a method; saying so helps more than "no property" when Get is
    // used in place of Call.
    if (!core.FindMethods(header->cls, name).empty()) throw HostError(label + " is a method, not a property");
    throw HostError(header->cls->name + " has no property " + std::string(name));
}

}  // namespace

Host::Host(HostOptions options) : core_(std::make_unique<HostCore>(std::move(options))) {}

Host::~Host() {
    core_->CheckThread("Host destructor");
    core_->End();
    // Kept: objects the plugin still holds point at its classes.
    static auto* ended = new std::vector<HostCore*>();
    // Gives up ownership without deleting the core. The vector is allocated and never freed
    // either, so nothing tears these cores down at program exit.
    ended->push_back(core_.release());
}

void Host::LoadPlugin(const std::string& path) {
    core_->CheckThread("Host::LoadPlugin");
#ifdef _WIN32
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (!module)
        throw HostError("LoadPlugin: cannot load " + path + " (error " + std::to_string(::GetLastError()) + ")");
    void* library = module;
    auto entry = reinterpret_cast<REALPluginMainProc>(
        reinterpret_cast<void (*)()>(::GetProcAddress(module, "REALPluginMain")));
#else
    // RTLD_NOW resolves the plugin's symbols during the load, so a missing function is reported
    // here and not at its first call. RTLD_LOCAL keeps its symbols from satisfying libraries
    // loaded later.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw HostError("LoadPlugin: " + std::string(dlerror()));
    auto entry = reinterpret_cast<REALPluginMainProc>(dlsym(library, "REALPluginMain"));
#endif
    if (!entry) throw HostError("LoadPlugin: " + path + " has no REALPluginMain");
    core_->Load(entry, library);
}

void Host::LoadEntry(REALPluginMainProc entry) {
    core_->CheckThread("Host::LoadEntry");
    // The null library marks an entry point that did not come from a file loaded here.
    core_->Load(entry, nullptr);
}

Object Host::New(std::string_view className, Handlers handlers) {
    core_->CheckThread("Host::New");
    ClassInfo* cls = core_->FindClass(className);
    if (!cls) throw HostError("New: no class " + std::string(className));
    if (cls->name == "SystemClass") throw HostError("New: SystemClass has its one instance, System()");
    // All handler names are checked before the object is made, so a misspelt event fails without
    // running a constructor.
    for (const auto& [name, handler] : handlers)
        if (!core_->FindEventByName(cls, name)) throw HostError(cls->name + " has no event " + name);
    core_->PushFrame(cls->name + " constructor");
    Object object = core_->Adopt(core_->NewObject(cls, std::make_unique<Handlers>(std::move(handlers))));
    core_->PopFrame();
    return object;
}

Object Host::Hold(REALobject raw) {
    core_->CheckThread("Host::Hold");
    // Null passes the check and goes on to HoldObject; only a non-null pointer that the core does
    // not know is refused.
    if (raw && !core_->FindObject(raw)) throw HostError("Hold: not a live host object");
    return core_->HoldObject(raw, "Host::Hold");
}

Value Host::Get(const Object& object, std::string_view property) {
    ObjectHeader* header = ObjectOf(*core_, object, "Get", property);
    return core_->GetProperty(PropertyOf(*core_, header, property), object.Raw());
}

void Host::Set(const Object& object, std::string_view property, Value value) {
    ObjectHeader* header = ObjectOf(*core_, object, "Set", property);
    core_->SetProperty(PropertyOf(*core_, header, property), object.Raw(), value);
}

Value Host::Call(const Object& object, std::string_view method, std::vector<Value> args) {
    ObjectHeader* header = ObjectOf(*core_, object, "Call", method);
    const auto& candidates = core_->FindMethods(header->cls, method);
    if (candidates.empty()) {
        // Looked up only on failure, to tell a property used as a method from a name that does not
        // exist.
        if (core_->FindProperty(header->cls, method))
            throw HostError(header->cls->name + "." + std::string(method) + " is a property, not a method");
        throw HostError(header->cls->name + " has no method " + std::string(method));
    }
    return core_->CallMethod(core_->ChooseOverload(candidates, args), object.Raw(), args);
}

Value Host::CallGlobal(std::string_view method, std::vector<Value> args) {
    core_->CheckThread("Host::CallGlobal");
    const auto& candidates = core_->FindGlobals(method);
    if (candidates.empty()) throw HostError("no global method " + std::string(method));
    return core_->CallMethod(core_->ChooseOverload(candidates, args), nullptr, args);
}

Object Host::System() {
    core_->CheckThread("Host::System");
    return core_->SystemObject();
}

int Host::Poll() {
    core_->CheckThread("Host::Poll");
    // Looked up on the first poll and then cached. Only an overload without parameters will do,
    // because the call below passes none.
    if (!core_->pollMethod)
        for (MethodRec* m : core_->FindGlobals("TSPoll"))
            if (m->params.empty()) core_->pollMethod = m;
    if (!core_->pollMethod) throw HostError("TSPoll is not registered");
    // The answer is the growth of a running counter: 40 before and 43 after gives 3. Handlers
    // entered by nested calls during the poll are included.
    uint64_t before = core_->handlersEntered;
    core_->CallMethod(*core_->pollMethod, nullptr, {});
    return static_cast<int>(core_->handlersEntered - before);
}

uint64_t Host::PollWaits() const { return core_->pollWaits; }

bool Host::PollUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    PollPacer pacer(*this);
    for (;;) {
        // Tested before the deadline, so a condition that already holds succeeds even with a
        // timeout of 0, and one met by the last step still counts.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pacer.Step(deadline);
    }
}

PollPacer::PollPacer(Host& host) : host_(host) {
    // The back-off's short sleeps mean what they say: the default slack of
    // 50 us would make every one of them last 60 us or more.
#ifndef _WIN32
    thread_local bool precise = false;
    // Timer slack belongs to the calling thread, hence the thread_local flag. The value is in
    // nanoseconds. A failed call leaves the flag false, so the next pacer tries again.
    if (!precise) precise = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
#endif
}

void PollPacer::History::Spell(int us) {
    // A ring: once full, the newest spell overwrites the oldest, while spells_ stops at
    // kSpellsKept.
    spellsUs_[next_] = us;
    next_ = (next_ + 1) % kSpellsKept;
    spells_ = std::min(spells_ + 1, kSpellsKept);
}

void PollPacer::History::Slept(int askedUs, int tookUs) {
    // A running median, in steps of half a microsecond: a sleep the
    // scheduler held back for long moves it no more than any other.
    int overrun16 = std::max(0, tookUs - askedUs) * 16;
    // The estimate is kept in sixteenths of a microsecond, so 8 is half of one. Asking for 50 and
    // taking 110 gives 60 * 16 = 960, and an estimate of 400 moves to 408, just as it would for an
    // overrun of 5000 us.
    if (overrun16 > overrun16_) overrun16_ += 8;
    else if (overrun16 < overrun16_) overrun16_ -= 8;
}

int PollPacer::History::NapUs(int sinceUs) const {
    // No nap until the ring is full, as the minimum below would otherwise read slots that hold no
    // spell.
    if (spells_ < kSpellsKept) return 0;
    int shortest = *std::min_element(spellsUs_, spellsUs_ + kSpellsKept);
    // Aims to wake before the earliest event the history suggests. With a shortest spell of 120,
    // 10 already gone and an overrun of 55, 55 us remain, less the margin. Anything under
    // kShortestNapUs becomes 0, meaning no nap.
    int nap = shortest - sinceUs - OverrunUs() - kNapMarginUs;
    return nap >= kShortestNapUs ? nap : 0;
}

namespace {
// Clamped: before the host's first event its last one is the clock's epoch.
int Micros(std::chrono::steady_clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A negative duration becomes 0, and anything beyond about 35 minutes stays at the largest int
    // instead of wrapping.
    return static_cast<int>(std::clamp<decltype(us)>(us, 0, std::numeric_limits<int>::max()));
}
}  // namespace

void PollPacer::Step(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    History& history = host_.core_->pacing;
    // Read before the poll, so that the comparison further down shows whether the poll itself took
    // any lock.
    uint64_t locks = host_.core_->pluginLocks;
    if (host_.Poll() > 0) {
        // The last step napped and this poll found an event at once. The event may have been
        // waiting during the nap, so the length of the quiet spell is unknown and none is
        // recorded.
        if (woke_) {
            history.Forget();
        } else if (quiet_ > 0 && sleeps_ == 0) {
            // The event came after the last TSPoll that raised nothing.
            int spell = Micros(quietAt_ - history.lastEventAt);
            if (spell < kYieldWindowUs) history.Spell(spell);
        }
        quiet_ = 0;
        sleeps_ = 0;
        napped_ = false;
        woke_ = false;
        history.lastEventAt = Clock::now();
        return;
    }
    // Counts polls that raised nothing, whether a yield, a nap or a back-off sleep follows.
    ++host_.core_->pollWaits;
    woke_ = false;
    quietAt_ = Clock::now();
    int since = Micros(quietAt_ - history.lastEventAt);
    // A poll that raised nothing but held an object (an event no handler
    // took, say) was not idle: the sleeps stay short while that goes on.
    if (host_.core_->pluginLocks != locks) workedAt_ = quietAt_;
    // The more recent of the last event and the last poll that held an object decides. A poll that
    // just held one gives 0, which keeps the back-off at its short end.
    int idle = std::min(since, Micros(quietAt_ - workedAt_));
    // Right after an event the next often follows within tens of
    // microseconds (a worker answering, a peer's next request), sooner than
    // a sleep of the back-off would end.
    if (++quiet_ <= kYields && sleeps_ == 0 && since < kYieldWindowUs) {
        // At most one nap between two events: napped_ is cleared only when an event arrives. If
        // the nap wakes too early, yields take over.
        if (int nap = napped_ ? 0 : history.NapUs(since); nap > 0) {
            napped_ = true;
            woke_ = true;
            Sleep(nap);
            return;
        }
        std::this_thread::yield();
        return;
    }
    // Not past the caller's deadline by more than the short back-off would
    // be; nor sleeping in slivers up to it, where a sleep may end early.
    Sleep(std::min(BackOffUs(sleeps_++, idle), std::max(kLongestSleepUs, Micros(deadline - quietAt_))));
}

int PollPacer::BackOffUs(int sleeps, int quietUs) {
    // The sleep doubles with each call, from kShortestSleepUs up to 128 times that, but no further
    // than kLongestSleepUs. The clamp on sleeps keeps the shift in range however long the wait
    // lasts.
    int doubling = std::min(kLongestSleepUs, kShortestSleepUs << std::clamp(sleeps, 0, 7));
    if (doubling < kLongestSleepUs) return doubling;
    // Past the doubling, the sleep grows with the quiet time as its kQuietShare-th part. It never
    // drops below kLongestSleepUs, even when quietUs is 0.
    return std::clamp(quietUs / kQuietShare, kLongestSleepUs, kLongestIdleSleepUs);
}

void PollPacer::Sleep(int us) {
    // Every sleep teaches how much sleeps overrun, the back-off's too: after
    // an idle spell before the traffic starts, the first nap knows it.
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    // Measured from quietAt_, which Step sets shortly before it sleeps. A call without a fresh
    // quietAt_ would count older time as overrun.
    host_.core_->pacing.Slept(us, Micros(std::chrono::steady_clock::now() - quietAt_));
}

void Host::SetScriptsRunning(bool running) {
    core_->CheckThread("Host::SetScriptsRunning");
    core_->options.scriptsRunning = running;
}

const HostOptions& Host::Options() const { return core_->options; }

int Host::LiveStrings() const { return core_->Count(0).strings; }
std::map<std::string, int> Host::LiveObjects() const { return core_->Count(0).objects; }
LiveCounts Host::Live() const { return core_->Count(0); }
void Host::MarkBaseline() { core_->MarkBaseline(); }
// Unlike Live, which counts from 0, this counts from the mark that the core's Baseline() gives.
LiveCounts Host::LiveSinceBaseline() const { return core_->Count(core_->Baseline()); }
uint64_t Host::AllocatedBytes() const { return Values().allocatedBytes; }

const std::vector<Registration>& Host::Registrations() const { return core_->registrations; }
int32_t Host::PluginVersion() const { return core_->pluginVersion; }
// The qualified name is needed: inside the class, plain DescribeText finds this member, which
// takes no arguments, and hides the free function.
std::string Host::DescribeText() const { return tavrel::host::DescribeText(core_->registrations); }
std::string Host::DescribeJson() const { return tavrel::host::DescribeJson(core_->registrations); }
std::string Host::DescribeMarkdown() const { return tavrel::host::DescribeMarkdown(core_->registrations); }

MemberKind Host::FindMember(const Object& object, std::string_view name) const {
    // A nil handle or an unknown object answers None and does not throw, unlike Get, Set and Call.
    ObjectHeader* header = object.IsNil() ? nullptr : core_->FindObject(object.Raw());
    return header ? FindMember(header->cls->name, name) : MemberKind::None;
}

MemberKind Host::FindMember(std::string_view className, std::string_view name) const {
    ClassInfo* cls = core_->FindClass(className);
    if (!cls) return MemberKind::None;
    // The order settles a name used twice: a property hides a method, and a method hides an event.
    if (core_->FindProperty(cls, name)) return MemberKind::Property;
    if (!core_->FindMethods(cls, name).empty()) return MemberKind::Method;
    if (core_->FindEventByName(cls, name)) return MemberKind::Event;
    return MemberKind::None;
}

bool Host::IsClass(std::string_view className) const { return core_->FindClass(className) != nullptr; }

std::vector<std::string> Host::ClassNames() const {
    std::vector<std::string> names;
    for (ClassInfo* c : core_->classOrder) names.push_back(c->name);
    return names;
}

std::vector<std::string> Host::GlobalMethodNames() const { return core_->globalOrder; }

std::vector<std::string> Host::EventNames(std::string_view className) const {
    std::vector<std::string> names;
    // The class's own events come first, then those of each super. A name declared at two levels
    // appears twice, and an unknown class gives an empty list.
    for (ClassInfo* c = core_->FindClass(className); c; c = c->super)
        for (EventRec* e : c->events) names.push_back(e->decl.name);
    return names;
}

}  // namespace tavrel::host
