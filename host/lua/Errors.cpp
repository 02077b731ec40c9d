/*
 * Carries Lua error values through C++ as exceptions and turns exceptions back into Lua values. A
 * LuaError moves the value from the stack into the registry, where copies of the exception share
 * one reference to it; PushCaught later puts it back on a stack for Finish to raise.
 */
#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

// Only the address counts: it makes the exit signal distinct from any other light userdata.
char kExitSignal;

std::string DescribeError(lua_State* L, int index) {
    if (IsExitSignal(L, index)) return "host.exit";
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

// Level 1 is the caller of the running C function, so the message names the script's line.
void PushWithPosition(lua_State* L, const char* message) {
    luaL_where(L, 1);
    lua_pushstring(L, message);
    lua_concat(L, 2);
}

}  // namespace

// Lua copies the main thread's extra space into each new coroutine, so all threads reach the same
// binding.
Binding& BindingOf(lua_State* L) { return **static_cast<Binding**>(lua_getextraspace(L)); }

struct LuaError::Ref {
    Ref(std::shared_ptr<Binding> b, int r) : binding(std::move(b)), ref(r) {}
    ~Ref() {
        // Active is null once the state is closed, and then there is no registry left to give the
        // slot back to.
        if (lua_State* L = binding->Active()) luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    std::shared_ptr<Binding> binding;
    int ref;
};

// The base class is initialised first, so the text is read from the stack top before luaL_ref pops
// the value.
LuaError::LuaError(const std::shared_ptr<Binding>& binding, lua_State* L)
    : std::runtime_error(DescribeError(L, -1)), ref_(std::make_shared<Ref>(binding, luaL_ref(L, LUA_REGISTRYINDEX))) {}

void LuaError::Push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_->ref); }

void PushExitSignal(lua_State* L) { lua_pushlightuserdata(L, &kExitSignal); }

bool IsExitSignal(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == &kExitSignal;
}

// Call it only inside a catch block, as it rethrows the current exception. LuaError is caught
// before its base std::exception so that the original value comes back unchanged, without a
// position added.
int PushCaught(lua_State* L) {
    try {
        throw;
    } catch (const LuaError& e) { e.Push(L); } catch (const std::exception& e) {
        PushWithPosition(L, e.what());
    } catch (...) { PushWithPosition(L, "unknown error"); }
    return -1;
}

}  // namespace tavrel::host::lua
