// Lua values and host values, by the declared type of a parameter or property.
#include <algorithm>
#include <cmath>

#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

enum class Declared { Integer, Boolean, Single, Double, String, Object };

// Any name that is not one of the five basic types counts as a class name; whether such a class
// exists is found out in MatchScore.
Declared DeclaredOf(const std::string& type) {
    if (type == "Integer") return Declared::Integer;
    if (type == "Boolean") return Declared::Boolean;
    if (type == "Single") return Declared::Single;
    if (type == "Double") return Declared::Double;
    if (type == "String") return Declared::String;
    return Declared::Object;
}

// True for a float with an exact integer value, such as 3.0, and false for 3.5 or 1e300. The type
// is tested first because lua_tointegerx would also convert a string like "3".
bool IsIntegralFloat(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER || lua_isinteger(L, index)) return false;
    int fits = 0;
    lua_tointegerx(L, index, &fits);
    return fits != 0;
}

// Integers wrap to 32 bits, as the host's Integer does.
int32_t Wrap(lua_Integer value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

std::string Quoted(const std::vector<const MemberDeclaration*>& candidates) {
    std::string out;
    for (size_t i = 0; i < candidates.size(); ++i) out += (i ? ", \"" : "\"") + candidates[i]->text + "\"";
    return out;
}

// "an Integer", "a TCPEndpoint".
std::string WithArticle(const std::string& type) {
    bool vowel = !type.empty() && std::string("AEIOUaeiou").find(type[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + type;
}

// The argument's value as a script wrote it: 3.5, "text" (shortened), true;
// a table or an object by its kind.
std::string ShowArgument(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNUMBER:
        case LUA_TBOOLEAN:
        case LUA_TNIL: {
            // luaL_tolstring pushes a new string, hence the pop; lua_tolstring would turn a number
            // on the stack into a string in place.
            std::string text = luaL_tolstring(L, index, nullptr);
            lua_pop(L, 1);
            return text;
        }
        case LUA_TSTRING: {
            size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            // Counted in bytes: a string of 32 is shown whole, one of 33 is cut and gets the dots.
            const size_t shown = 32;
            return "\"" + std::string(bytes, length < shown ? length : shown) + (length > shown ? "...\"" : "\"");
        }
        default: return WithArticle(DescribeArgument(L, index));
    }
}

}  // namespace

// Leaves exactly one value on the stack in each case, which GetProperty and PushResult rely on
// when they return 1. A Single is widened, so 0.1 held as a Single does not equal Lua's own 0.1.
void PushValue(lua_State* L, const Value& value) {
    switch (value.GetType()) {
        case Type::Nil: lua_pushnil(L); return;
        case Type::Integer: lua_pushinteger(L, value.AsInteger()); return;
        case Type::Boolean: lua_pushboolean(L, value.AsBoolean()); return;
        case Type::Single: lua_pushnumber(L, static_cast<double>(value.AsSingle())); return;
        case Type::Double: lua_pushnumber(L, value.AsDouble()); return;
        case Type::String: lua_pushlstring(L, value.AsString().data(), value.AsString().size()); return;
        case Type::Object: PushObject(L, value.AsObject()); return;
    }
    lua_pushnil(L);
}

std::string DescribeArgument(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE: return "nothing";
        case LUA_TNUMBER: return lua_isinteger(L, index) ? "integer" : "number";
        case LUA_TUSERDATA:
            if (Box* box = ToBox(L, index)) return box->object.IsNil() ? "released " + box->cls->name : box->cls->name;
            return "userdata";
        default: return luaL_typename(L, index);
    }
}

// How well the argument at index fits the declared type; negative: not at all.
static int MatchScore(lua_State* L, int index, const std::string& type) {
    // Types are compared strictly, without Lua's coercions: the string "3" does not fit a number,
    // nor the number 3 a String.
    int t = lua_type(L, index);
    bool integer = t == LUA_TNUMBER && lua_isinteger(L, index);
    switch (DeclaredOf(type)) {
        // The scores rank number types by closeness. The integer 3 gives Integer 3, Double 2,
        // Single 1; the float 3.0 gives Double 3, Single 2, Integer 1; 3.5 does not fit Integer at
        // all.
        case Declared::Integer: return integer ? 3 : IsIntegralFloat(L, index) ? 1 : -1;
        case Declared::Double: return t != LUA_TNUMBER ? -1 : integer ? 2 : 3;
        case Declared::Single: return t != LUA_TNUMBER ? -1 : integer ? 1 : 2;
        case Declared::Boolean: return t == LUA_TBOOLEAN ? 3 : -1;
        case Declared::String: return t == LUA_TSTRING ? 3 : t == LUA_TNIL ? 1 : -1;
        case Declared::Object: {
            const ClassEntry* wanted = BindingOf(L).catalog.Find(type);
            // Tested before nil, so a type the catalog does not know refuses nil as well.
            if (!wanted) return -1;
            if (t == LUA_TNIL) return 1;
            Box* box = ToBox(L, index);
            // A subclass object scores the same 3 for each of its base classes, so overloads that
            // differ only in which base they declare end in a tie.
            return box && !box->object.IsNil() && box->cls->IsA(wanted) ? 3 : -1;
        }
    }
    return -1;
}

// MatchScore decides first, so the conversions below meet only values that fit: lua_tointeger
// never sees 3.5, and ToBox finds a live object.
Value ToValue(lua_State* L, int index, const std::string& type, const std::string& label) {
    if (MatchScore(L, index, type) < 0)
        throw ScriptError(label + " takes " + type + ", not " + DescribeArgument(L, index));
    switch (DeclaredOf(type)) {
        // Keeps the low 32 bits: 2147483648 becomes -2147483648, and 4294967295 becomes -1.
        case Declared::Integer: return Value(Wrap(lua_tointeger(L, index)));
        case Declared::Boolean: return Value(lua_toboolean(L, index) != 0);
        case Declared::Single: return Value(static_cast<float>(lua_tonumber(L, index)));
        case Declared::Double: return Value(static_cast<double>(lua_tonumber(L, index)));
        case Declared::String: {
            // A nil given for a String becomes a nil Value, not an empty string.
            if (lua_isnil(L, index)) return Value();
            size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            return Value(std::string(bytes, length));
        }
        case Declared::Object:
            if (lua_isnil(L, index)) return Value();
            return Value(ToBox(L, index)->object);
    }
    return Value();
}

// Which argument the overloads of its count refuse, and what they declare for
// it: "; argument 1 is 3.5, and an Integer is declared". Empty when no overload
// takes that many arguments, or they refuse different ones.
static std::string Mismatch(lua_State* L, int first, int count,
                            const std::vector<const MemberDeclaration*>& candidates) {
    // Zero-based position of the first argument refused, the same for every overload compared so
    // far; -1 until one has the right count.
    int refused = -1;
    std::vector<std::string> declared;
    for (const MemberDeclaration* m : candidates) {
        if (m->decl.params.size() != static_cast<size_t>(count)) continue;
        int i = 0;
        while (i < count && MatchScore(L, first + i, m->decl.params[static_cast<size_t>(i)].type) >= 0) ++i;
        // With different positions there is no single argument to blame, so the message goes
        // without this part.
        if (i == count || (refused >= 0 && i != refused)) return "";
        refused = i;
        const std::string& type = m->decl.params[static_cast<size_t>(i)].type;
        // Each type is named once: for (1, true), overloads (Integer, String) and (Double, String)
        // both refuse the second argument, and the text says "a String is declared".
        if (std::find(declared.begin(), declared.end(), type) == declared.end()) declared.push_back(type);
    }
    if (refused < 0) return "";
    std::string types;
    for (size_t k = 0; k < declared.size(); ++k)
        types += (k == 0 ? "" : k + 1 == declared.size() ? " or " : ", ") + WithArticle(declared[k]);
    return "; argument " + std::to_string(refused + 1) + " is " + ShowArgument(L, first + refused) + ", and " + types +
           " is declared";
}

// Adds up the MatchScore of every argument and takes the overload with the highest sum; the number
// of arguments must match exactly. The result refers to the declaration itself, not to the vector,
// so it stays valid when a caller's local list of candidates goes.
const MemberDeclaration& ChooseOverload(lua_State* L, int first,
                                        const std::vector<const MemberDeclaration*>& candidates,
                                        const std::string& label) {
    // CallMethod passes first = 2 because the object sits at 1: a stack top of 3 means two
    // arguments, a top of 1 none.
    int count = lua_gettop(L) - first + 1;
    if (count < 0) count = 0;
    // Released objects are reported up front; MatchScore would merely refuse them, and the error
    // would speak of overloads instead.
    for (int i = 0; i < count; ++i) {
        Box* box = ToBox(L, first + i);
        if (box && box->object.IsNil())
            throw ScriptError(label + ": argument " + std::to_string(i + 1) + " is a released " + box->cls->name +
                              " object");
    }
    const MemberDeclaration* best = nullptr;
    // Starts below zero so that a method without parameters, whose sum is 0, can still win.
    int bestScore = -1;
    bool tie = false;
    for (const MemberDeclaration* m : candidates) {
        if (m->decl.params.size() != static_cast<size_t>(count)) continue;
        int score = 0;
        for (int i = 0; i < count && score >= 0; ++i) {
            int s = MatchScore(L, first + i, m->decl.params[static_cast<size_t>(i)].type);
            score = s < 0 ? -1 : score + s;
        }
        if (score < 0 || score < bestScore) continue;
        // Holds for the best sum so far: sums of 4, 4 and 6 set it at the second and clear it at
        // the third.
        tie = score == bestScore;
        if (score > bestScore) {
            best = m;
            bestScore = score;
        }
    }
    if (best && !tie) return *best;
    std::string given = "(";
    for (int i = 0; i < count; ++i) given += (i ? ", " : "") + DescribeArgument(L, first + i);
    given += ")";
    // Reaching this with best set means a tie; best then only selects the wording.
    std::string message = label + (best ? ": more than one overload takes " : ": no overload takes ") + given +
                          "; declared: " + Quoted(candidates);
    if (!best) message += Mismatch(L, first, count, candidates);
    throw ScriptError(message);
}

// Expects the overload picked by ChooseOverload for the same first index, so that there is one
// argument for each parameter.
std::vector<Value> ToArguments(lua_State* L, int first, const MemberDeclaration& method, const std::string& label) {
    std::vector<Value> args;
    for (size_t i = 0; i < method.decl.params.size(); ++i)
        args.push_back(ToValue(L, first + static_cast<int>(i), method.decl.params[i].type, label));
    return args;
}

// Answers the number of Lua results. A method without a return type gives none at all, which a
// script can tell from a nil result, for instance with select("#", ...).
int PushResult(lua_State* L, const MemberDeclaration& method, const Value& value) {
    if (method.decl.returnType.empty()) return 0;
    PushValue(L, value);
    return 1;
}

}  // namespace tavrel::host::lua
