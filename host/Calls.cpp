// Calls into the plugin by declared types (libffi), overload choice, and the
// handler entries the plugin calls back.
#include <cstring>

#include "HostCore.h"

namespace tavrel::host {
namespace {

// Storage for one argument passed through libffi. All members start at the same address, so a
// pointer to the slot serves as the pointer to the value, whatever kind the declaration names.
// Only the member for that kind is meaningful.
union Slot {
    int32_t i;
    uint8_t b;
    float f;
    double d;
    void* p;
};

// Receives a return value. libffi widens integer returns narrower than a register to ffi_arg, so
// there is no int32_t or uint8_t member: Unmarshal reads `a` and casts it down. Floats and doubles
// come back at their own size.
union Result {
    ffi_arg a;
    float f;
    double d;
    void* p;
};

// Names an argument for error messages, with an object's class where it can be found. FindObject
// may return null, and the plain word then keeps the message usable.
std::string DescribeArg(const HostCore& core, const Value& value) {
    if (value.GetType() != Type::Object) return TypeName(value.GetType());
    ObjectHeader* header = core.FindObject(value.AsObject().Raw());
    return header ? header->cls->name : "Object";
}

// Host strings made for one call's arguments, released when it returns. A
// call has at most kMaxParams of them, so they sit in the frame rather than
// in an allocation of each call's own.
class TempStrings {
public:
    explicit TempStrings(HostCore& core) : core_(core) {}
    ~TempStrings() {
        for (size_t i = 0; i < count_; ++i) core_.UnlockString(strings_[i], "host (argument)");
    }
    // The destructor gives up one reference per entry, so a copy would release the same strings
    // twice.
    TempStrings(const TempStrings&) = delete;
    TempStrings& operator=(const TempStrings&) = delete;
    // The returned string belongs to this holder and is unlocked when the holder's scope ends. The
    // caller must not unlock it itself.
    REALstring Make(const std::string& bytes) {
        if (count_ == kMaxParams) Fatal("more string arguments in one call than a declaration may have");
        strings_[count_] = core_.BuildString(bytes.data(), bytes.size());
        return strings_[count_++];
    }

private:
    HostCore& core_;
    REALstring strings_[kMaxParams];
    // Entries of strings_ at or beyond this count are uninitialized, so the destructor stops here.
    size_t count_ = 0;
};

// Writes one value into the slot member its declared kind uses. The value must already suit the
// kind, as a MatchScore of 0 or more shows. A throw from here is harmless to strings made for
// earlier arguments, because temps releases them during unwinding.
void Marshal(HostCore& core, Kind kind, const Value& value, Slot& slot, TempStrings& temps, const std::string& label) {
    switch (kind) {
        case Kind::Integer: slot.i = value.AsInteger(); break;
        case Kind::Boolean: slot.b = value.AsBoolean() ? 1 : 0; break;
        case Kind::Single:
            // A Double or Integer is also accepted for a Single and is narrowed, which can round:
            // 16777217 arrives as 16777216.
            slot.f = value.GetType() == Type::Single ? value.AsSingle() : static_cast<float>(value.AsDouble());
            break;
        case Kind::Double: slot.d = value.AsDouble(); break;
        // Nil travels as a null pointer, whereas an empty string still gets a host string of its
        // own.
        case Kind::String: slot.p = value.IsNil() ? nullptr : temps.Make(value.AsString()); break;
        case Kind::Object: {
            REALobject raw = value.IsNil() ? nullptr : value.AsObject().Raw();
            if (raw && core.LiveObject(raw, label.c_str())->state == ObjectState::Zombie)
                throw HostError(label + ": an argument is a destroyed object");
            slot.p = raw;
            break;
        }
        case Kind::Void: break;
    }
}

// Turns a result into a Value and takes over the reference that came with it. This differs from
// FromArgument, where the reference stays with the caller.
Value Unmarshal(HostCore& core, Kind kind, const Result& r, const std::string& label) {
    switch (kind) {
        case Kind::Void: return Value();
        case Kind::Integer: return Value(static_cast<int32_t>(r.a));
        case Kind::Boolean: return Value(static_cast<uint8_t>(r.a) != 0);
        case Kind::Single: return Value(r.f);
        case Kind::Double: return Value(r.d);
        case Kind::String: {
            auto s = static_cast<REALstring>(r.p);
            // A null string result is a valid empty string, so callers see a String here and not
            // Nil.
            if (!s) return Value(std::string());
            core.LiveString(s, label.c_str());
            // The bytes are copied before the unlock, since that may drop the last reference and
            // free the string.
            std::string bytes = HostCore::StringBytes(s);
            core.UnlockString(s, label.c_str());
            return Value(std::move(bytes));
        }
        case Kind::Object: {
            auto o = static_cast<REALobject>(r.p);
            if (!o) return Value();
            core.LiveObject(o, label.c_str());
            return Value(core.Adopt(o));
        }
    }
    return Value();
}

// The value a handler sees for one argument the plugin passed.
Value FromArgument(HostCore& core, Kind kind, void* arg, const std::string& label) {
    // Each arg points at the value, not at a widened register as in a Result, so every case reads
    // it at its declared size. Strings are copied without an unlock.
    switch (kind) {
        case Kind::Integer: return Value(*static_cast<int32_t*>(arg));
        case Kind::Boolean: return Value(*static_cast<uint8_t*>(arg) != 0);
        case Kind::Single: return Value(*static_cast<float*>(arg));
        case Kind::Double: return Value(*static_cast<double*>(arg));
        case Kind::String: {
            auto s = *static_cast<REALstring*>(arg);
            if (s) core.LiveString(s, label.c_str());
            return Value(HostCore::StringBytes(s));
        }
        case Kind::Object: {
            auto o = *static_cast<REALobject*>(arg);
            return o ? Value(core.HoldObject(o, label.c_str())) : Value();
        }
        case Kind::Void: break;
    }
    return Value();
}

}  // namespace

// Rates how well a value fits a declared type: 2 for an exact fit, 1 for a conversion or Nil, -1
// for no fit. Integer widens to Single or Double, but no floating value is taken for an Integer.
int HostCore::MatchScore(Kind kind, const std::string& type, const Value& value) const {
    Type t = value.GetType();
    switch (kind) {
        case Kind::Integer: return t == Type::Integer ? 2 : -1;
        case Kind::Boolean: return t == Type::Boolean ? 2 : -1;
        case Kind::Single: return t == Type::Single ? 2 : (t == Type::Double || t == Type::Integer) ? 1 : -1;
        case Kind::Double: return t == Type::Double ? 2 : (t == Type::Single || t == Type::Integer) ? 1 : -1;
        case Kind::String: return t == Type::String ? 2 : t == Type::Nil ? 1 : -1;
        case Kind::Object: {
            ClassInfo* wanted = FindClass(type);
            // The class is looked up before Nil is considered, so a type name that is not known
            // rejects even Nil.
            if (!wanted) return -1;
            if (t == Type::Nil) return 1;
            if (t != Type::Object) return -1;
            ObjectHeader* header = FindObject(value.AsObject().Raw());
            return header && header->cls->IsA(wanted) ? 2 : -1;
        }
        case Kind::Void: return -1;
    }
    return -1;
}

// Picks the overload with the highest sum of scores. Given (Integer, Double), a declaration
// (Integer, Double) scores 4 and beats (Double, Double) with 3. Given two Integers, (Single,
// Double) and (Double, Single) both score 2, and the tie is an error. At least one candidate is
// required, because the message takes its label from the first.
const MethodRec& HostCore::ChooseOverload(const std::vector<MethodRec*>& candidates,
                                          const std::vector<Value>& args) const {
    const MethodRec* best = nullptr;
    // Starts below zero so that a method without parameters, whose score is 0, can still win.
    int bestScore = -1;
    bool tie = false;
    for (const MethodRec* m : candidates) {
        if (m->params.size() != args.size()) continue;
        int score = 0;
        for (size_t i = 0; i < args.size() && score >= 0; ++i) {
            int s = MatchScore(m->params[i], m->decl.params[i].type, args[i]);
            score = s < 0 ? -1 : score + s;
        }
        if (score < 0) continue;
        if (score > bestScore) {
            best = m;
            bestScore = score;
            // A better match cancels an earlier tie: scores 2, 2, 3 select the third candidate.
            tie = false;
        } else if (score == bestScore) {
            tie = true;
        }
    }
    if (best && !tie) return *best;
    std::string given = "(";
    for (size_t i = 0; i < args.size(); ++i) given += (i ? ", " : "") + DescribeArg(*this, args[i]);
    given += ")";
    const std::string& label = candidates.front()->label;
    std::string message = label + (best ? ": more than one overload takes " : ": no overload takes ") + given;
    message += "; declared:";
    for (const MethodRec* m : candidates) message += " \"" + m->text + "\"";
    throw HostError(message);
}

// Calls a plugin method whose overload is already chosen, so args must match method.params in
// number and kind. Argument strings are released after the call but before the result is read, so
// a result string must carry its own reference.
Value HostCore::CallMethod(const MethodRec& method, REALobject self, const std::vector<Value>& args) {
    const std::string& label = method.label;
    Slot slots[kMaxParams + 1];
    void* pointers[kMaxParams + 1];
    size_t count = 0;
    // The object sits in the last slot so that slots[i] always belongs to params[i]. With an owner
    // and two arguments, the pointers run slots[kMaxParams], slots[0], slots[1]; without an owner,
    // the arguments come first.
    slots[kMaxParams].p = self;
    if (method.owner) pointers[count++] = &slots[kMaxParams];
    Result result{};
    {
        TempStrings temps(*this);
        for (size_t i = 0; i < args.size(); ++i) {
            Marshal(*this, method.params[i], args[i], slots[i], temps, label);
            pointers[count++] = &slots[i];
        }
        // Pushed only after all arguments are marshalled, so a throw from Marshal leaves no frame
        // behind.
        PushFrame(&label);
        ffi_call(const_cast<ffi_cif*>(&method.cif), method.function, &result, pointers);
    }
    Value value;
    try {
        value = Unmarshal(*this, method.result, result, label);
    } catch (...) {
        // Each way out after the push pops the frame exactly once; this is the one for a result
        // that cannot be converted.
        PopFrameQuietly();
        throw;
    }
    PopFrame();
    return value;
}

Value HostCore::GetProperty(const PropertyRec& p, REALobject self) {
    const std::string& label = p.label;
    if (!p.readable) throw HostError(label + " cannot be read");
    if (p.direct) {
        // A direct property has no getter: param is then the field's offset within the object's
        // block. In the getter path below, the same member is passed to the function as an
        // argument.
        const char* field = reinterpret_cast<const char*>(self) + p.blockOffset + p.def->param;
        Slot slot{};
        // Copies just the field's own size, so bytes of neighbouring fields are not read, and
        // needs no alignment of the field.
        std::memcpy(&slot, field, SizeOfKind(p.kind));
        switch (p.kind) {
            case Kind::Integer: return Value(slot.i);
            case Kind::Boolean: return Value(slot.b != 0);
            case Kind::Single: return Value(slot.f);
            case Kind::Double: return Value(slot.d);
            case Kind::String: {
                REALstring s = static_cast<REALstring>(slot.p);
                if (s) LiveString(s, label.c_str());
                return Value(StringBytes(s));
            }
            case Kind::Object:
                return slot.p ? Value(HoldObject(static_cast<REALobject>(slot.p), label.c_str())) : Value();
            case Kind::Void: break;
        }
        return Value();
    }
    uintptr_t param = p.def->param;
    void* pointers[2] = {&self, &param};
    Result result{};
    PushFrame(&label);
    ffi_call(const_cast<ffi_cif*>(&p.getCif), p.def->getter, &result, pointers);
    Value value;
    try {
        value = Unmarshal(*this, p.kind, result, label);
    } catch (...) {
        PopFrameQuietly();
        throw;
    }
    PopFrame();
    return value;
}

void HostCore::SetProperty(const PropertyRec& p, REALobject self, const Value& value) {
    const std::string& label = p.label;
    if (!p.writable) throw HostError(label + " is read-only");
    // A score of 1 is enough, so an Integer 3 can be assigned to a Double property and is stored
    // as 3.0.
    if (MatchScore(p.kind, p.type, value) < 0)
        throw HostError(label + " takes " + p.type + ", not " + DescribeArg(*this, value));
    Slot slot{};
    if (p.direct) {
        char* field = reinterpret_cast<char*>(self) + p.blockOffset + p.def->param;
        PushFrame(&label);
        switch (p.kind) {
            case Kind::Integer: {
                int32_t v = value.AsInteger();
                std::memcpy(field, &v, sizeof v);
                break;
            }
            case Kind::Boolean: {
                uint8_t v = value.AsBoolean() ? 1 : 0;
                std::memcpy(field, &v, 1);
                break;
            }
            case Kind::Single: {
                float v = value.GetType() == Type::Single ? value.AsSingle() : static_cast<float>(value.AsDouble());
                std::memcpy(field, &v, sizeof v);
                break;
            }
            case Kind::Double: {
                double v = value.AsDouble();
                std::memcpy(field, &v, sizeof v);
                break;
            }
            case Kind::String:
            case Kind::Object: {
                void* old = nullptr;
                std::memcpy(&old, field, sizeof old);
                void* now = nullptr;
                if (p.kind == Kind::String && !value.IsNil())
                    now = BuildString(value.AsString().data(), value.AsString().size());
                // The new object is locked before the old one is unlocked. If the field holds the
                // sole reference and is assigned the same object, the count goes 1, 2, 1 and never
                // reaches zero.
                if (p.kind == Kind::Object && !value.IsNil()) {
                    now = value.AsObject().Raw();
                    LockObject(static_cast<REALobject>(now), label.c_str());
                }
                // The field gets its new value before the old one is released, so it never points
                // at something already freed.
                std::memcpy(field, &now, sizeof now);
                if (old && p.kind == Kind::String) UnlockString(static_cast<REALstring>(old), label.c_str());
                if (old && p.kind == Kind::Object) UnlockObject(static_cast<REALobject>(old), label.c_str());
                break;
            }
            case Kind::Void: break;
        }
        PopFrame();
        return;
    }
    uintptr_t param = p.def->param;
    // The setter takes the object, param and the value, in that order. The slot's address is taken
    // before Marshal fills it, which works because libffi reads through the pointers only during
    // the call.
    void* pointers[3] = {&self, &param, &slot};
    {
        TempStrings temps(*this);
        Marshal(*this, p.kind, value, slot, temps, label);
        PushFrame(&label);
        ffi_call(const_cast<ffi_cif*>(&p.setCif), p.def->setter, nullptr, pointers);
    }
    PopFrame();
}

// The libffi closure behind every event the plugin raises; user carries the event's record. It
// checks the sender, converts the arguments and runs the handler. Misuse by the plugin ends in
// Fatal, since the caller is plugin code and not a C++ caller that could catch a HostError.
void HostCore::EventEntry(ffi_cif* /*cif*/, void* result, void** args, void* user) {
    auto* event = static_cast<EventRec*>(user);
    const std::string& label = event->label;
    HostCore* core = Current();
    if (!core) Fatal(label + " called while no host is running");
    core->CheckThread(label.c_str());
    // The handler's outcome is not passed back, so an event declared with a result yields zero,
    // false or null.
    if (event->result != Kind::Void) std::memset(result, 0, sizeof(ffi_arg));

    REALobject self = *static_cast<REALobject*>(args[0]);
    ObjectHeader* header = core->LiveObject(self, label.c_str());
    if (!header->cls->IsA(event->owner)) Fatal(label + " called with a " + header->cls->name);
    // The default iterator is only a placeholder for an object without handlers; the next test
    // checks for that first and so never compares it.
    auto it = header->handlers ? header->handlers->find(event->decl.name) : Handlers::iterator();
    if (!header->handlers || it == header->handlers->end())
        Fatal(label + " called for an object that gave no handler for it");

    // The guard keeps the object, and so its handlers, while the handler runs.
    Object guard = core->HoldObject(self, label.c_str());
    // args[0] is the sender, so the parameter at index i is read from args[i + 1].
    std::vector<Value> values;
    values.reserve(event->params.size());
    for (size_t i = 0; i < event->params.size(); ++i)
        values.push_back(FromArgument(*core, event->params[i], args[i + 1], label));
    // Counted, so that the polling helpers know whether a TSPoll raised anything.
    ++core->handlersEntered;
    try {
        // An exception must not unwind through the plugin's frames, so it is caught here and
        // handed to Raise.
        it->second(guard, std::move(values));
    } catch (...) { core->Raise(std::current_exception()); }
}

}  // namespace tavrel::host
