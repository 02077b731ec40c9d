// The globals a script sees besides the classes: the plugin's global methods,
// the System object, and the helper table `host`.
#include <chrono>
#include <thread>

#include "lua/Binding.h"

namespace tavrel::host::lua {
namespace {

using Clock = std::chrono::steady_clock;

// One function serves all overloads of a global name, which is its upvalue. The overload is chosen
// from the actual arguments first, because its declaration decides how they are converted and
// whether a result is pushed.
int CallGlobal(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      std::string name = lua_tostring(L, lua_upvalueindex(1));
                      Binding& b = BindingOf(L);
                      const MemberDeclaration& chosen = ChooseOverload(L, 1, b.catalog.FindGlobals(name), name);
                      Value result = b.host.CallGlobal(name, ToArguments(L, 1, chosen, name));
                      return PushResult(L, chosen, result);
                  }));
}

// Milliseconds as a script gives them: a number, nil for the default.
int64_t Milliseconds(lua_State* L, int index, int64_t fallback, const char* what) {
    if (lua_isnoneornil(L, index)) return fallback;
    // The exact type is tested, so a numeric string such as "50" is refused rather than converted.
    if (lua_type(L, index) != LUA_TNUMBER)
        throw ScriptError(std::string(what) + ": milliseconds are a number, not " + DescribeArgument(L, index));
    double ms = lua_tonumber(L, index);
    // Fractions are cut off and anything not above zero becomes 0: 2.9 gives 2, while -5 and NaN
    // give 0.
    return ms > 0 ? static_cast<int64_t>(ms) : 0;
}

// host.now and host.clock count from the same moment.
Clock::time_point Start() {
    // Set on the first call and kept, so time zero is the first use of host.now or host.clock, not
    // the start of the program.
    static const Clock::time_point start = Clock::now();
    return start;
}

int64_t NowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start()).count(); }

int HostSleep(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      // Blocks this thread for the whole time without stepping a pacer; host.poll
                      // is the one that waits and polls.
                      std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds(L, 1, 0, "host.sleep")));
                      return 0;
                  }));
}

int HostNow(lua_State* L) {
    lua_pushinteger(L, NowMs());
    return 1;
}

// Seconds as a float with the clock's own resolution (microseconds or finer),
// for round trips too short for host.now.
int HostClock(lua_State* L) {
    lua_pushnumber(L, std::chrono::duration<double>(Clock::now() - Start()).count());
    return 1;
}

int HostPoll(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      Binding& b = BindingOf(L);
                      auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds(L, 1, 0, "host.poll"));
                      PollPacer pacer(b.host);
                      // The test comes last, so host.poll(0) still makes one step. An exit status
                      // set during a step ends the wait before the deadline, and Guarded then
                      // raises the exit signal.
                      do { pacer.Step(deadline); } while (Clock::now() < deadline && !b.exitStatus);
                      return 0;
                  }));
}

// host.poll_until(fn, ms): the condition is Lua code, called between the polls
// outside any C++ frame, so its errors unwind only through this function.
int HostPollUntil(lua_State* L) {
    int64_t ms = 0;
    // The body's return value is only a result count, so ms comes out through the captured
    // reference. When the arguments are wrong, Finish raises and the lines below are not reached.
    Finish(L, Guarded(L, [L, &ms]() -> int {
               if (lua_type(L, 1) != LUA_TFUNCTION)
                   throw ScriptError("host.poll_until: the condition is a function, not " + DescribeArgument(L, 1));
               ms = Milliseconds(L, 2, 10000, "host.poll_until");
               return 0;
           }));
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Trivially destructible, as a Lua error from the condition may jump over it.
    PollPacer pacer(BindingOf(L).host);
    // The condition is tested before the deadline, so it runs at least once, and once more after
    // the last step. With 0 ms it is called once and, if not met, the answer is false without any
    // poll.
    for (;;) {
        lua_pushvalue(L, 1);
        // lua_call is given no continuation, so the condition cannot yield out of this function.
        lua_call(L, 0, 1);
        // Lua's own truth rule applies: 0 and the empty string count as met. The script gets a
        // plain true, not the condition's value.
        bool done = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (done) {
            lua_pushboolean(L, 1);
            return 1;
        }
        if (Clock::now() >= deadline) {
            lua_pushboolean(L, 0);
            return 1;
        }
        // Each step has its own Guarded, so Binding::current is restored before the condition runs
        // again, and an error from the step is raised once the lambda has returned.
        Finish(L, Guarded(L, [&pacer, deadline]() -> int {
                   pacer.Step(deadline);
                   return 0;
               }));
    }
}

int HostRelease(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      // Releasing nil does nothing, so a script may pass a variable it never
                      // filled.
                      if (lua_isnoneornil(L, 1)) return 0;
                      if (!ToBox(L, 1))
                          throw ScriptError("host.release: expected an object, got " + DescribeArgument(L, 1));
                      ReleaseBox(L, 1);
                      return 0;
                  }));
}

// Serves as __tostring: Lua passes the table itself as argument 1, and its text field was filled
// in when the counts were taken.
int LiveToString(lua_State* L) {
    lua_getfield(L, 1, "text");
    return 1;
}

// Collects first, so that what no script variable holds any more is released.
int HostLive(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      Binding& b = BindingOf(L);
                      LiveCounts counts = b.host.Live();
                      // One collection can free objects that were keeping others alive, so it
                      // repeats until the counts stop changing, at most eight times. Counts of 5,
                      // then 3, then 3 end the loop after the second collection.
                      for (int i = 0; i < 8; ++i) {
                          lua_gc(L, LUA_GCCOLLECT);
                          LiveCounts now = b.host.Live();
                          if (now == counts) break;
                          counts = now;
                      }
                      lua_createtable(L, 0, 3);
                      lua_pushinteger(L, counts.strings);
                      lua_setfield(L, -2, "strings");
                      lua_createtable(L, 0, static_cast<int>(counts.objects.size()));
                      for (auto& [name, count] : counts.objects) {
                          lua_pushinteger(L, count);
                          lua_setfield(L, -2, name.c_str());
                      }
                      lua_setfield(L, -2, "objects");
                      std::string text = counts.ToString();
                      lua_pushlstring(L, text.data(), text.size());
                      lua_setfield(L, -2, "text");
                      // The metatable lets print and tostring show the summary text, while the
                      // fields stay readable as numbers.
                      lua_createtable(L, 0, 1);
                      lua_pushcfunction(L, LiveToString);
                      lua_setfield(L, -2, "__tostring");
                      lua_setmetatable(L, -2);
                      return 1;
                  }));
}

int HostExit(lua_State* L) {
    return Finish(L, Guarded(L, [L]() -> int {
                      int status = 0;
                      // Booleans read as success or failure: true gives status 0 and false gives
                      // 1. No argument or nil also gives 0.
                      if (lua_type(L, 1) == LUA_TBOOLEAN) {
                          status = lua_toboolean(L, 1) ? 0 : 1;
                      } else if (!lua_isnoneornil(L, 1)) {
                          int isInteger = 0;
                          // Accepts whatever Lua can convert to an integer exactly: 3, 3.0 and "3"
                          // all give 3, while 3.5 is refused here and 256 by the range check.
                          lua_Integer n = lua_tointegerx(L, 1, &isInteger);
                          if (!isInteger || n < 0 || n > 255)
                              throw ScriptError("host.exit: the status is an integer from 0 to 255, not " +
                                                DescribeArgument(L, 1));
                          status = static_cast<int>(n);
                      }
                      // While this is set, a Guarded call that would have succeeded raises the
                      // exit signal instead, so a script that goes on after catching it is stopped
                      // at its next such call.
                      BindingOf(L).exitStatus = status;
                      return 0;  // Guarded raises the exit signal
                  }));
}

}  // namespace

// Needs the catalog built and the binding reachable from L. GlobalNames holds a name once however
// many overloads it has, so each global is set once and CallGlobal sorts out the overloads.
void OpenGlobalMethods(lua_State* L) {
    Binding& b = BindingOf(L);
    for (const std::string& name : b.catalog.GlobalNames()) {
        lua_pushstring(L, name.c_str());
        lua_pushcclosure(L, CallGlobal, 1);
        lua_setglobal(L, name.c_str());
    }
    PushObject(L, b.host.System());
    lua_setglobal(L, "System");
}

void OpenHostLibrary(lua_State* L, const std::vector<std::string>& args) {
    const luaL_Reg functions[] = {{"sleep", HostSleep},
                                  {"now", HostNow},
                                  {"clock", HostClock},
                                  {"poll", HostPoll},
                                  {"poll_until", HostPollUntil},
                                  {"release", HostRelease},
                                  {"live", HostLive},
                                  {"exit", HostExit},
                                  {nullptr, nullptr}};
    // Leaves the new table on top of the stack. Each value pushed below sits above it, hence the
    // index -2, and each block must pop what it pushed before the next begins.
    luaL_newlib(L, functions);
    lua_pushnumber(L, BindingOf(L).host.Options().version);
    lua_setfield(L, -2, "version");
    lua_createtable(L, static_cast<int>(args.size()), 0);
    for (size_t i = 0; i < args.size(); ++i) {
        lua_pushlstring(L, args[i].data(), args[i].size());
        // Lua lists count from 1, so args[0] becomes host.args[1]. Pushing with an explicit length
        // keeps zero bytes inside an argument.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "args");
    const auto& classes = BindingOf(L).catalog.PluginClasses();
    lua_createtable(L, static_cast<int>(classes.size()), 0);
    for (size_t i = 0; i < classes.size(); ++i) {
        // Gives the names in registration order. They match the globals OpenClasses sets, so a
        // script can find a constructor by its name.
        lua_pushstring(L, classes[i]->name.c_str());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "classes");
    // Pops the finished table, leaving the stack as it was on entry.
    lua_setglobal(L, "host");
}

}  // namespace tavrel::host::lua
