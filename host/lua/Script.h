// A Lua 5.4 state that runs scripts against a Host whose plugin is loaded:
// the plugin's classes as constructors, its global methods as globals, the
// host's System object, and the helper table `host`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Host.h"

struct lua_State;

namespace tavrel::host::lua {

struct Binding;

struct ScriptOptions {
    bool trace = false;             // every event raised to a handler, one line each
    std::vector<std::string> args;  // host.args
    std::string scriptName;         // arg[0]
    // Where trace lines and error reports go; standard error when empty.
    std::function<void(const std::string&)> traceSink;
    std::function<void(const std::string&)> errorSink;
};

class Script {
public:
    Script(Host& host, ScriptOptions options = {});  // throws HostError when the state cannot be set up
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Run a chunk; answer the exit status: 0 when it ends, n after host.exit(n),
    // 1 after an error (reported with its traceback).
    int RunFile(const std::string& path);
    int RunString(std::string_view code, const std::string& chunkName = "=script");

    const std::string& LastError() const { return lastError_; }  // "" after a run without error
    lua_State* State() const;
    // Closes the state now: every object the script still holds is released.
    void Close();

private:
    int Run(int loadStatus);

    std::shared_ptr<Binding> binding_;
    ScriptOptions options_;
    std::string lastError_;
};

}  // namespace tavrel::host::lua
