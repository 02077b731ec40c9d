// Host objects as userdata. Each userdata holds one reference; the same object
// always comes back as the same userdata while one is alive (a weak-valued
// table keyed by the object's address). The handlers of an object live in its
// userdata's user value, so a handler that refers to its own object does not
// keep it alive; while no userdata is alive they wait in a strong table until
// a new userdata takes them or the object goes away.
#include <new>

#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

const char kMetaName[] = "host object";
char kObjectsKey;      // raw object -> userdata, weak values
char kPendingKey;      // raw object -> handler table, while no userdata has it
char kMethodsKey;      // ClassEntry -> { name -> method function }
char kMemberNamesKey;  // { member name looked up -> true }

void PushTable(lua_State* L, const void* key) { lua_rawgetp(L, LUA_REGISTRYINDEX, key); }

void NewRegistryTable(lua_State* L, const void* key, const char* mode) {
    lua_newtable(L);
    if (mode) {
        lua_newtable(L);
        lua_pushstring(L, mode);
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
    }
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

std::string KeyName(lua_State* L, const Box& box) {
    if (lua_type(L, 2) != LUA_TSTRING)
        throw ScriptError(box.cls->name + ": member names are strings, not " + DescribeArgument(L, 2));
    size_t length = 0;
    const char* text = lua_tolstring(L, 2, &length);
    return std::string(text, length);
}

[[noreturn]] void NotThere(const ClassEntry& cls, MemberKind kind, const std::string& name, bool writing) {
    std::string label = cls.name + "." + name;
    if (kind == MemberKind::Event)
        throw ScriptError(label + " is an event; give its handler to the constructor: " + cls.name + "{ " + name +
                          " = function(self, ...) end }");
    if (kind == MemberKind::Method && writing) throw ScriptError(label + " is a method, not a property");
    throw ScriptError(cls.name + " has no " + (writing ? "property " : "member ") + name);
}

// Keeps the member names looked up alive, so that their addresses stay theirs.
void Anchor(lua_State* L, int key) {
    PushTable(L, &kMemberNamesKey);
    lua_pushvalue(L, key);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

int GetProperty(lua_State* L, Box& box, const PropertyInfo& property) {
    Object keep = box.object;
    PushValue(L, BindingOf(L).host.Get(keep, property.name));
    return 1;
}

int Index(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      Box& box = LiveBox(L, 1, "");
                      Binding& b = BindingOf(L);
                      // A name means the same for good once looked up: registration is over.
                      const MemberKey key{box.cls, lua_type(L, 2) == LUA_TSTRING ? lua_topointer(L, 2) : nullptr};
                      if (key.name) {
                          auto known = b.knownMembers.find(key);
                          if (known != b.knownMembers.end()) {
                              if (known->second.property) return GetProperty(L, box, *known->second.property);
                              lua_rawgeti(L, LUA_REGISTRYINDEX, known->second.method);
                              return 1;
                          }
                      }
                      std::string name = KeyName(L, box);
                      MemberKind kind = b.catalog.KindOf(*box.cls, name);
                      if (kind == MemberKind::Property) {
                          const PropertyInfo* property = b.catalog.FindProperty(*box.cls, name);
                          Anchor(L, 2);
                          b.knownMembers[key].property = property;
                          return GetProperty(L, box, *property);
                      }
                      if (kind == MemberKind::Method) {
                          PushMethod(L, *box.cls, name);
                          Anchor(L, 2);
                          lua_pushvalue(L, -1);
                          b.knownMembers[key].method = luaL_ref(L, LUA_REGISTRYINDEX);
                          return 1;
                      }
                      NotThere(*box.cls, kind, name, false);
                  }));
}

int NewIndex(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      Box& box = LiveBox(L, 1, "");
                      std::string name = KeyName(L, box);
                      Binding& b = BindingOf(L);
                      const PropertyInfo* property = b.catalog.FindProperty(*box.cls, name);
                      if (!property) NotThere(*box.cls, b.catalog.KindOf(*box.cls, name), name, true);
                      std::string label = box.cls->name + "." + name;
                      if (!property->writable) throw ScriptError(label + " is read-only");
                      Value value = ToValue(L, 3, property->type, label);
                      Object keep = box.object;
                      b.host.Set(keep, name, std::move(value));
                      return 0;
                  }));
}

int CallMethod(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      const auto& method = *static_cast<const BoundMethod*>(lua_touserdata(L, lua_upvalueindex(1)));
                      const ClassEntry* owner = method.owner;
                      const std::string& name = method.name;
                      if (!ToBox(L, 1))
                          throw ScriptError(method.label + ": call it as a method, with a colon: object:" + name +
                                            "(...)");
                      Box& self = LiveBox(L, 1, method.label);
                      if (!self.cls->IsA(owner)) throw ScriptError(method.label + " called on a " + self.cls->name);
                      Binding& b = BindingOf(L);
                      // Taken from a base class's object, called on a subclass's: its
                      // overloads are the subclass's.
                      std::string otherLabel;
                      std::vector<const MemberDeclaration*> otherOverloads;
                      const std::string* label = &method.label;
                      const std::vector<const MemberDeclaration*>* overloads = &method.overloads;
                      if (self.cls != owner) {
                          otherLabel = self.cls->name + "." + name;
                          otherOverloads = b.catalog.FindMethods(*self.cls, name);
                          label = &otherLabel;
                          overloads = &otherOverloads;
                      }
                      const MemberDeclaration& chosen = ChooseOverload(L, 2, *overloads, *label);
                      std::vector<Value> args = ToArguments(L, 2, chosen, *label);
                      Object keep = self.object;  // the object outlives the call even if a handler releases it
                      Value result = b.host.Call(keep, name, std::move(args));
                      return PushResult(L, chosen, result);
                  }));
}

int Collect(lua_State* L) {
    // Errors cannot leave a finalizer; the host reports what a destructor raised.
    Binding& b = BindingOf(L);
    ++b.finalizing;
    if (Guarded(L, [L]() -> int {
            ReleaseBox(L, 1);
            return 0;
        }) < 0)
        lua_pop(L, 1);
    --b.finalizing;
    return 0;
}

// A userdata is a few words, but it keeps a host object alive, and with it
// the strings and objects the host made for it. Lua's collector paces itself
// by what Lua allocates, so without this it would let a script that receives
// many objects (a datagram flood) hold far more host memory than it knows of.
// What the host allocated since the last charge is charged as Lua debt, in
// whole KiB.
void ChargeHostAllocations(lua_State* L, Binding& b) {
    uint64_t allocated = b.host.AllocatedBytes();
    uint64_t owed = (allocated - b.chargedBytes) / 1024;
    if (owed == 0 || b.finalizing) return;
    b.chargedBytes += owed * 1024;
    lua_gc(L, LUA_GCSTEP, static_cast<int>(owed < 1u << 20 ? owed : 1u << 20));
}

int Close(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      ReleaseBox(L, 1);
                      return 0;
                  }));
}

int ToString(lua_State* L) {
    Box* box = ToBox(L, 1);
    if (!box) return 0;
    if (box->object.IsNil()) lua_pushfstring(L, "%s (released)", box->cls->name.c_str());
    else lua_pushfstring(L, "%s: %p", box->cls->name.c_str(), static_cast<void*>(box->raw));
    return 1;
}

}  // namespace

void OpenObjects(lua_State* L) {
    NewRegistryTable(L, &kObjectsKey, "v");
    NewRegistryTable(L, &kPendingKey, nullptr);
    NewRegistryTable(L, &kMethodsKey, nullptr);
    NewRegistryTable(L, &kMemberNamesKey, nullptr);
    luaL_newmetatable(L, kMetaName);
    const luaL_Reg methods[] = {{"__index", Index}, {"__newindex", NewIndex}, {"__gc", Collect},
                                {"__close", Close}, {"__tostring", ToString}, {nullptr, nullptr}};
    luaL_setfuncs(L, methods, 0);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

Box* ToBox(lua_State* L, int index) { return static_cast<Box*>(luaL_testudata(L, index, kMetaName)); }

Box& LiveBox(lua_State* L, int index, const std::string& what) {
    Box* box = ToBox(L, index);
    if (box && !box->object.IsNil()) return *box;
    // Every call passes here, so the prefix is built only for the error.
    std::string prefix = what.empty() ? "" : what + ": ";
    if (!box) throw ScriptError(prefix + "expected an object, got " + DescribeArgument(L, index));
    throw ScriptError(prefix + "the " + box->cls->name + " object was released");
}

void PushObject(lua_State* L, Object object) {
    if (object.IsNil()) {
        lua_pushnil(L);
        return;
    }
    REALobject raw = object.Raw();
    PushTable(L, &kObjectsKey);
    if (lua_rawgetp(L, -1, raw) == LUA_TUSERDATA) {
        lua_remove(L, -2);
        return;  // the extra reference goes with `object`
    }
    lua_pop(L, 1);
    Binding& b = BindingOf(L);
    const ClassEntry* cls = b.catalog.Find(object.ClassName());
    ChargeHostAllocations(L, b);
    void* memory = lua_newuserdatauv(L, sizeof(Box), 1);
    new (memory) Box{std::move(object), raw, cls ? cls : &b.catalog.Root()};
    luaL_setmetatable(L, kMetaName);
    // Handlers an earlier userdata of this object left behind.
    PushTable(L, &kPendingKey);
    if (lua_rawgetp(L, -1, raw) == LUA_TTABLE) {
        lua_setiuservalue(L, -3, 1);
        lua_pushnil(L);
        lua_rawsetp(L, -2, raw);
    } else {
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, -3, raw);
    lua_remove(L, -2);
}

// A finalized or released userdata is no longer the face of its object: its
// handlers go to the object's new userdata if one exists, else they wait.
static void KeepHandlers(lua_State* L, REALobject raw, int handlersIndex) {
    handlersIndex = lua_absindex(L, handlersIndex);
    int top = lua_gettop(L);
    PushTable(L, &kObjectsKey);
    if (lua_rawgetp(L, -1, raw) == LUA_TUSERDATA && lua_getiuservalue(L, top + 2, 1) != LUA_TTABLE) {
        lua_pushvalue(L, handlersIndex);
        lua_setiuservalue(L, top + 2, 1);
        lua_settop(L, top);
        return;
    }
    lua_settop(L, top);
    PushTable(L, &kPendingKey);
    lua_pushvalue(L, handlersIndex);
    lua_rawsetp(L, -2, raw);
    lua_pop(L, 1);
}

void PushHandlersOf(lua_State* L, REALobject raw) {
    int top = lua_gettop(L);
    PushTable(L, &kObjectsKey);
    if (lua_rawgetp(L, -1, raw) == LUA_TUSERDATA && lua_getiuservalue(L, top + 2, 1) == LUA_TTABLE) {
        lua_replace(L, top + 1);
        lua_settop(L, top + 1);
        return;
    }
    lua_settop(L, top);
    PushTable(L, &kPendingKey);
    lua_rawgetp(L, -1, raw);
    lua_remove(L, -2);
}

void ForgetHandlers(lua_State* L, REALobject raw) {
    PushTable(L, &kPendingKey);
    lua_pushnil(L);
    lua_rawsetp(L, -2, raw);
    lua_pop(L, 1);
}

void ReleaseBox(lua_State* L, int index) {
    index = lua_absindex(L, index);
    Box* box = ToBox(L, index);
    if (!box || box->object.IsNil()) return;
    REALobject raw = box->raw;
    PushTable(L, &kObjectsKey);
    lua_rawgetp(L, -1, raw);
    bool current = lua_rawequal(L, -1, index);
    lua_pop(L, 1);
    if (current) {
        lua_pushnil(L);
        lua_rawsetp(L, -2, raw);
    }
    lua_pop(L, 1);
    if (lua_getiuservalue(L, index, 1) == LUA_TTABLE) {
        KeepHandlers(L, raw, -1);
        lua_pushnil(L);
        lua_setiuservalue(L, index, 1);
    }
    lua_pop(L, 1);
    // The userdata's memory stays with Lua; only the reference goes, now.
    Object object = std::move(box->object);
    object.Reset();
}

// Userdata made while lua_close runs the finalizers would never be finalized
// themselves; so everything goes before, while the state is whole, including
// what the handlers raised by the releases make.
int ReleaseAll(lua_State* L) {
    for (int round = 0; round < 64; ++round) {
        int top = lua_gettop(L);
        PushTable(L, &kObjectsKey);
        lua_newtable(L);
        int live = 0;
        lua_pushnil(L);
        while (lua_next(L, top + 1)) {
            Box* box = ToBox(L, -1);
            if (box && !box->object.IsNil()) lua_rawseti(L, top + 2, ++live);
            else lua_pop(L, 1);
        }
        for (int i = 1; i <= live; ++i) {
            lua_rawgeti(L, top + 2, i);
            if (Guarded(L, [L]() -> int {
                    ReleaseBox(L, -1);
                    return 0;
                }) < 0)
                lua_pop(L, 1);  // the host has reported what a destructor raised
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        if (live == 0) break;
    }
    return 0;
}

void PushMethod(lua_State* L, const ClassEntry& cls, const std::string& name) {
    PushTable(L, &kMethodsKey);
    if (lua_rawgetp(L, -1, &cls) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, -3, &cls);
    }
    lua_pushlstring(L, name.data(), name.size());
    if (lua_rawget(L, -2) != LUA_TFUNCTION) {
        lua_pop(L, 1);
        Binding& b = BindingOf(L);
        BoundMethod& method = b.boundMethods.emplace_back();
        method.owner = &cls;
        method.name = name;
        method.label = cls.name + "." + name;
        method.overloads = b.catalog.FindMethods(cls, name);
        lua_pushlightuserdata(L, &method);
        lua_pushcclosure(L, CallMethod, 1);
        lua_pushlstring(L, name.data(), name.size());
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
    lua_replace(L, -3);
    lua_pop(L, 1);
}

}  // namespace tavrel::host::lua
