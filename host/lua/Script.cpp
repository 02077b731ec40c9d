/*
 * Sets up a Lua state bound to a Host, runs chunks in it and turns the way they end into an exit
 * status. The constructor fills the Binding and opens every library in one protected call; RunFile
 * and RunString load a chunk and leave the calling and reporting to Run. An exit requested by the
 * script travels up as an error with a special signal value, while its number waits in the Binding
 * until Run takes it. Close releases the objects before it closes the state, and after that a run
 * throws HostError.
 */
#include "lua/Script.h"

#include <cstdio>

#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

// host.exit unwinds the whole script: pcall, xpcall and coroutine.resume
// hand its signal on instead of catching it.
const char kExitGuards[] = R"lua(
local signal, pcall, xpcall, resume, close, error = ...
local function pass(ok, ...)
  if not ok and rawequal((...), signal) then error(signal, 0) end
  return ok, ...
end
_G.pcall = function(f, ...) return pass(pcall(f, ...)) end
_G.xpcall = function(f, handler, ...)
  return pass(xpcall(f, function(e)
    if rawequal(e, signal) then return e end
    return handler(e)
  end, ...))
end
coroutine.resume = function(co, ...) return pass(resume(co, ...)) end
coroutine.close = function(co) return pass(close(co)) end
)lua";

// Hands the chunk the original functions, which it keeps as locals and wraps. The push order has
// to match the chunk's first line, and the standard libraries must already be open.
void InstallExitGuards(lua_State* L) {
    if (luaL_loadbuffer(L, kExitGuards, sizeof kExitGuards - 1, "=exit guards") != LUA_OK) lua_error(L);
    PushExitSignal(L);
    lua_getglobal(L, "pcall");
    lua_getglobal(L, "xpcall");
    lua_getglobal(L, "coroutine");
    lua_getfield(L, -1, "resume");
    lua_getfield(L, -2, "close");
    // Takes out the coroutine table, now below resume and close, so that exactly six arguments
    // remain.
    lua_remove(L, -3);
    lua_getglobal(L, "error");
    lua_call(L, 6, 0);
}

void SetArgTable(lua_State* L, const ScriptOptions& options) {
    lua_createtable(L, static_cast<int>(options.args.size()), 1);
    lua_pushstring(L, options.scriptName.c_str());
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < options.args.size(); ++i) {
        lua_pushlstring(L, options.args[i].data(), options.args[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "arg");
}

// Runs under the constructor's lua_pcall. The standard libraries come first because
// InstallExitGuards reads pcall, xpcall, error and coroutine from the globals.
int OpenAll(lua_State* L) {
    auto* options = static_cast<const ScriptOptions*>(lua_touserdata(L, 1));
    return Finish(L, Guarded(L, [L, options]() -> int {
                      luaL_openlibs(L);
                      OpenObjects(L);
                      OpenHostLibrary(L, options->args);
                      OpenClasses(L);
                      OpenGlobalMethods(L);
                      InstallExitGuards(L);
                      SetArgTable(L, *options);
                      return 0;
                  }));
}

// The script's own folder comes first on package.path, so that a script run
// from anywhere finds the modules beside it, as `lua` finds those of its
// current folder.
int PutFolderFirst(lua_State* L) {
    size_t length = 0;
    const char* folder = lua_tolstring(L, 1, &length);
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) return 0;
    lua_getfield(L, -1, "path");
    const char* rest = lua_tostring(L, -1);
    // For the folder "scripts" the path becomes "scripts/?.lua;scripts/?/init.lua;" followed by
    // the old one.
    lua_pushfstring(L, "%s/?.lua;%s/?/init.lua;%s", folder, folder, rest ? rest : "");
    lua_setfield(L, -3, "path");
    return 0;
}

// "a/b.lua" gives "a", and "b.lua" gives ".".
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "";  // "/?.lua"
    return path.substr(0, slash);
}

// The message handler of Run: it is called before the stack unwinds, so the traceback still shows
// where the error arose. The exit signal passes through unchanged, or Run could not recognise it.
int Traceback(lua_State* L) {
    if (IsExitSignal(L, 1)) return 1;
    const char* message = lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER ? lua_tostring(L, 1) : nullptr;
    if (!message && luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) message = lua_tostring(L, -1);
    if (!message) message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    luaL_traceback(L, L, message, 1);
    return 1;
}

}  // namespace

Script::Script(Host& host, ScriptOptions options)
    : binding_(std::make_shared<Binding>(host)), options_(std::move(options)) {
    binding_->trace = options_.trace;
    binding_->traceSink = options_.traceSink;
    // Built once, from what the host has registered by now, so the plugin has to be loaded before
    // a Script is made.
    binding_->catalog.Build(host.Registrations());
    lua_State* L = luaL_newstate();
    if (!L) throw HostError("cannot create a Lua state");
    binding_->L = L;
    *static_cast<Binding**>(lua_getextraspace(L)) = binding_.get();
    lua_pushcfunction(L, OpenAll);
    lua_pushlightuserdata(L, &options_);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        // The message is copied out first, since closing the state frees Lua's string. Close is
        // called by hand because a constructor that throws gets no destructor call.
        std::string message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "an error";
        Close();
        throw HostError("cannot set up Lua: " + message);
    }
}

Script::~Script() { Close(); }

lua_State* Script::State() const { return binding_->L; }

// May be called again: once L is null it returns at once, so the destructor does nothing after an
// explicit Close. An error from ReleaseAll is dropped so that lua_close is still reached.
void Script::Close() {
    lua_State* L = binding_->L;
    if (!L) return;
    binding_->current = nullptr;
    binding_->exitStatus.reset();
    lua_pushcfunction(L, ReleaseAll);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) lua_pop(L, 1);
    lua_close(L);
    binding_->L = nullptr;
    binding_->current = nullptr;
}

int Script::RunFile(const std::string& path) {
    lua_State* L = binding_->L;
    if (!L) throw HostError("the script's Lua state is closed");
    std::string folder = FolderOf(path);
    lua_pushcfunction(L, PutFolderFirst);
    lua_pushlstring(L, folder.data(), folder.size());
    // A failure here only costs the extra search path; the script is run all the same.
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
    return Run(luaL_loadfilex(L, path.c_str(), "t"));
}

int Script::RunString(std::string_view code, const std::string& chunkName) {
    if (!binding_->L) throw HostError("the script's Lua state is closed");
    return Run(luaL_loadbufferx(binding_->L, code.data(), code.size(), chunkName.c_str(), "t"));
}

// Expects the loaded chunk on top of the stack, or the error message if loading failed, and
// removes either one.
int Script::Run(int loadStatus) {
    lua_State* L = binding_->L;
    lastError_.clear();
    int status = loadStatus;
    if (status == LUA_OK) {
        lua_pushcfunction(L, Traceback);
        lua_insert(L, -2);
        // The handler has to lie below the function and its arguments: with the chunk alone at 1,
        // the insert leaves the handler at 1 and the chunk at 2.
        int handler = lua_gettop(L) - 1;
        // If the stack cannot grow that far, the script runs without arguments; they are still in
        // the global arg.
        int nargs = lua_checkstack(L, static_cast<int>(options_.args.size()) + 1)
                        ? static_cast<int>(options_.args.size())
                        : 0;
        for (int i = 0; i < nargs; ++i) lua_pushlstring(L, options_.args[i].data(), options_.args[i].size());
        status = lua_pcall(L, nargs, 0, handler);
        lua_remove(L, handler);
    }
    if (status != LUA_OK && !IsExitSignal(L, -1))
        lastError_ = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
    if (status != LUA_OK) lua_pop(L, 1);
    // Looked at before the status, so a requested exit wins over success and error alike. It is
    // cleared so that the next run does not inherit it.
    if (binding_->exitStatus) {
        int exitStatus = *binding_->exitStatus;
        binding_->exitStatus.reset();
        return exitStatus;
    }
    if (status == LUA_OK) return 0;
    if (options_.errorSink) options_.errorSink(lastError_);
    else std::fprintf(stderr, "tavrel-host: %s\n", lastError_.c_str());
    return 1;
}

}  // namespace tavrel::host::lua
