// The state the Lua binding shares between its parts, and the discipline of
// its C functions: C++ work runs inside Guarded, which turns every exception
// into a Lua error value; only after it has returned, with no C++ object left
// alive in the frame, does the function raise (lua_error longjmps).
#pragma once

#include <lua.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "Host.h"
#include "lua/Catalog.h"

namespace tavrel::host::lua {

// A method as a script reaches it on one class: what its calls need, worked
// out once when the method is first looked up rather than on every call.
struct BoundMethod {
    const ClassEntry* owner = nullptr;
    std::string name;
    std::string label;                                // "Class.Name"
    std::vector<const MemberDeclaration*> overloads;  // Catalog::FindMethods(owner, name)
};

// What a member name, as a Lua string, means on one class: looked up once.
// The string is kept alive (a key of a registry table) so that its address
// names it for as long as the state lives.
struct KnownMember {
    const PropertyInfo* property = nullptr;  // or
    int method = LUA_NOREF;                  // the method function, in the registry
};
struct MemberKey {
    const ClassEntry* cls;
    const void* name;  // the Lua string
    bool operator==(const MemberKey&) const = default;
};
struct MemberKeyHash {
    size_t operator()(const MemberKey& k) const {
        return std::hash<const void*>()(k.cls) * 31 + std::hash<const void*>()(k.name);
    }
};

struct Binding : std::enable_shared_from_this<Binding> {
    explicit Binding(Host& h) : host(h), chargedBytes(h.AllocatedBytes()) {}
    Host& host;
    lua_State* L = nullptr;        // the main state; null once closed
    lua_State* current = nullptr;  // the Lua thread whose call is inside the host now
    Catalog catalog;
    bool trace = false;
    std::function<void(const std::string&)> traceSink;
    std::optional<int> exitStatus;  // set by host.exit
    // Host allocations already charged to Lua's collector (Host::AllocatedBytes).
    uint64_t chargedBytes;
    int finalizing = 0;                    // inside a __gc, where lua_gc must not be called
    std::deque<BoundMethod> boundMethods;  // stable addresses, for the method functions' upvalues
    std::unordered_map<MemberKey, KnownMember, MemberKeyHash> knownMembers;

    lua_State* Active() const { return current ? current : L; }
};

// The binding of a state and of its threads (kept in the state's extra space).
Binding& BindingOf(lua_State* L);
inline std::shared_ptr<Binding> SharedBindingOf(lua_State* L) { return BindingOf(L).shared_from_this(); }

// A misuse by the script (wrong arguments, unknown member). Raised as a Lua
// error with the position of the script's call.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Lua error value carried through a call into the plugin, from a handler
// back to the script's call that made the plugin raise the event.
class LuaError : public std::runtime_error {
public:
    // Takes the error value on top of L's stack (pops it).
    LuaError(const std::shared_ptr<Binding>& binding, lua_State* L);
    void Push(lua_State* L) const;

private:
    struct Ref;
    std::shared_ptr<Ref> ref_;
};

// The value host.exit raises; pcall and coroutine.resume pass it on.
void PushExitSignal(lua_State* L);
bool IsExitSignal(lua_State* L, int index);

// Pushes the error of the exception being handled; answers -1.
int PushCaught(lua_State* L);

template <class Body>
int Guarded(lua_State* L, Body&& body) {
    Binding& b = BindingOf(L);
    lua_State* saved = b.current;
    b.current = L;
    int results;
    try {
        results = body();
    } catch (...) { results = PushCaught(L); }
    b.current = saved;
    if (results >= 0 && b.exitStatus) {
        PushExitSignal(L);
        results = -1;
    }
    return results;
}

// For the tail of a lua_CFunction: raises the error Guarded pushed.
inline int Finish(lua_State* L, int results) { return results < 0 ? lua_error(L) : results; }

// Objects: userdata holding one host reference each (Objects.cpp).
struct Box {
    Object object;  // nil once released
    REALobject raw = nullptr;
    const ClassEntry* cls = nullptr;
};
void OpenObjects(lua_State* L);
void PushObject(lua_State* L, Object object);  // the same userdata for the same object
Box* ToBox(lua_State* L, int index);           // null when not one of ours
// The box at index, live; throws ScriptError naming what when it is not.
Box& LiveBox(lua_State* L, int index, const std::string& what);
void ReleaseBox(lua_State* L, int index);
int ReleaseAll(lua_State* L);  // a lua_CFunction, run protected before the state closes
void PushMethod(lua_State* L, const ClassEntry& cls, const std::string& name);

// Values (Values.cpp).
void PushValue(lua_State* L, const Value& value);
// The argument at index as a value of the declared type; throws ScriptError.
Value ToValue(lua_State* L, int index, const std::string& type, const std::string& label);
std::string DescribeArgument(lua_State* L, int index);
// Picks the overload for the arguments first..top; throws ScriptError.
const MemberDeclaration& ChooseOverload(lua_State* L, int first,
                                        const std::vector<const MemberDeclaration*>& candidates,
                                        const std::string& label);
std::vector<Value> ToArguments(lua_State* L, int first, const MemberDeclaration& method, const std::string& label);
// Pushes a member's result; nothing for a member that returns nothing.
int PushResult(lua_State* L, const MemberDeclaration& method, const Value& value);

// Handler tables of objects (Objects.cpp): where a handler finds them, and
// their end with the object.
void PushHandlersOf(lua_State* L, REALobject raw);  // table or nil
void ForgetHandlers(lua_State* L, REALobject raw);

// Class constructors and the handlers they give the host (Handlers.cpp).
void OpenClasses(lua_State* L);

// The host table and the globals (HostLibrary.cpp).
void OpenHostLibrary(lua_State* L, const std::vector<std::string>& args);
void OpenGlobalMethods(lua_State* L);

}  // namespace tavrel::host::lua
