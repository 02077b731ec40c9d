// Class constructors: TCPEndpoint{ DataAvailable = function(self) ... end }.
// The host keeps one std::function per handler; each finds its Lua function
// through the object (see Objects.cpp) and runs it protected, so that a Lua
// error never unwinds through the plugin: it travels as a LuaError to the
// plugin call that raised the event, and is raised again from there.
#include <cstdio>

#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

// Shared by the handlers of one object; ends with the object's handlers.
struct HandlerOwner {
    explicit HandlerOwner(std::shared_ptr<Binding> b) : binding(std::move(b)) {}
    ~HandlerOwner() {
        lua_State* L = binding->Active();
        if (!L) return;
        if (ref != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, ref);
        if (raw) ForgetHandlers(L, raw);
    }
    HandlerOwner(const HandlerOwner&) = delete;
    HandlerOwner& operator=(const HandlerOwner&) = delete;

    std::shared_ptr<Binding> binding;
    REALobject raw = nullptr;  // known once the constructor returns
    int ref = LUA_NOREF;       // the handler table while the constructor runs
};

struct HandlerCall {
    HandlerOwner* owner;
    const std::string* event;
    const Object* self;
    const std::vector<Value>* args;
};

void PushHandlerTable(lua_State* L, const HandlerOwner& owner) {
    if (owner.ref != LUA_NOREF) lua_rawgeti(L, LUA_REGISTRYINDEX, owner.ref);
    else if (owner.raw) PushHandlersOf(L, owner.raw);
    else lua_pushnil(L);
}

// Runs protected: everything it pushes may raise.
int HandlerBody(lua_State* L) {
    auto* call = static_cast<HandlerCall*>(lua_touserdata(L, 1));
    int nargs = static_cast<int>(call->args->size());
    luaL_checkstack(L, nargs + 8, "handler arguments");
    PushHandlerTable(L, *call->owner);
    if (!lua_istable(L, -1)) return 0;
    lua_pushlstring(L, call->event->data(), call->event->size());
    if (lua_rawget(L, -2) != LUA_TFUNCTION) return 0;
    PushObject(L, *call->self);
    for (const Value& v : *call->args) PushValue(L, v);
    lua_call(L, nargs + 1, 0);
    return 0;
}

void Trace(Binding& b, const Object& self, const std::string& event, const std::vector<Value>& args) {
    std::string line = "trace: " + Value(self).ToString() + " " + event + "(";
    for (size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + args[i].ToString();
    line += ")";
    if (b.traceSink) {
        b.traceSink(line);
        return;
    }
    std::fflush(stdout);  // keeps the script's output and the trace in order on one terminal
    std::fprintf(stderr, "%s\n", line.c_str());
}

void RunHandler(HandlerOwner& owner, const std::string& event, const Object& self, const std::vector<Value>& args) {
    Binding& b = *owner.binding;
    lua_State* L = b.Active();
    if (!L) return;
    if (b.trace) Trace(b, self, event, args);
    if (!lua_checkstack(L, 2)) throw HostError("no Lua stack left to run the " + event + " handler");
    HandlerCall call{&owner, &event, &self, &args};
    lua_pushcfunction(L, HandlerBody);
    lua_pushlightuserdata(L, &call);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) throw LuaError(owner.binding, L);
}

std::string EventList(const Catalog& catalog, const ClassEntry& cls) {
    std::vector<std::string> names = catalog.EventNames(cls);
    if (names.empty()) return " (it has no events)";
    std::string out = " (its events: ";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out + ")";
}

// Copies the script's table (at index 1) into a fresh one on top of the stack,
// checking every entry, and makes the host's handlers for it.
Handlers TakeHandlers(lua_State* L, const ClassEntry& cls, const std::shared_ptr<HandlerOwner>& owner) {
    Binding& b = BindingOf(L);
    Handlers handlers;
    lua_newtable(L);
    int copy = lua_gettop(L);
    if (!lua_istable(L, 1)) return handlers;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        if (lua_type(L, -2) != LUA_TSTRING)
            throw ScriptError(cls.name + ": handlers are named by event, not by " + DescribeArgument(L, -2));
        size_t length = 0;
        const char* name = lua_tolstring(L, -2, &length);
        std::string event(name, length);
        if (!b.catalog.FindEvent(cls, event))
            throw ScriptError(cls.name + " has no event " + event + EventList(b.catalog, cls));
        if (lua_type(L, -1) != LUA_TFUNCTION)
            throw ScriptError(cls.name + "{ " + event + " = ... }: a handler is a function, not " +
                              DescribeArgument(L, -1));
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, copy);
        handlers.emplace(event, [owner, event](Object self, std::vector<Value> args) {
            RunHandler(*owner, event, self, args);
        });
    }
    return handlers;
}

int Construct(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      const auto& cls = *static_cast<const ClassEntry*>(lua_touserdata(L, lua_upvalueindex(1)));
                      int t = lua_type(L, 1);
                      if (t != LUA_TNONE && t != LUA_TNIL && t != LUA_TTABLE)
                          throw ScriptError(cls.name + ": the constructor takes a table of handlers, not " +
                                            DescribeArgument(L, 1));
                      lua_settop(L, 1);
                      Binding& b = BindingOf(L);
                      auto owner = std::make_shared<HandlerOwner>(SharedBindingOf(L));
                      Handlers handlers = TakeHandlers(L, cls, owner);
                      if (handlers.empty()) {
                          PushObject(L, b.host.New(cls.name));
                          return 1;
                      }
                      owner->ref = luaL_ref(L, LUA_REGISTRYINDEX);
                      Object object = b.host.New(cls.name, std::move(handlers));
                      owner->raw = object.Raw();
                      PushObject(L, std::move(object));
                      if (!lua_isnil(L, -1)) {
                          // From now on the handlers live as long as a userdata of the object.
                          lua_rawgeti(L, LUA_REGISTRYINDEX, owner->ref);
                          lua_setiuservalue(L, -2, 1);
                      }
                      luaL_unref(L, LUA_REGISTRYINDEX, owner->ref);
                      owner->ref = LUA_NOREF;
                      return 1;
                  }));
}

}  // namespace

void OpenClasses(lua_State* L) {
    Binding& b = BindingOf(L);
    for (const ClassEntry* cls : b.catalog.PluginClasses()) {
        lua_pushlightuserdata(L, const_cast<ClassEntry*>(cls));
        lua_pushcclosure(L, Construct, 1);
        lua_setglobal(L, cls->name.c_str());
    }
}

}  // namespace tavrel::host::lua
