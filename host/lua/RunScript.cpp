/*
 * Turns the arguments of the run command into options and a script name, loads the plugin into a
 * Host, runs the script there and returns its exit status; a bad option or a missing script ends
 * in a usage error before the plugin is loaded.
 */
#include "lua/RunScript.h"

#include "Commands.h"
#include "lua/Script.h"

namespace tavrel::host {

// Options (ours and the host's) come before the script; whatever follows the
// script belongs to it.
int RunScriptCommand(CommandLine& line) {
    lua::ScriptOptions options;
    std::string script;
    size_t i = 0;
    while (i < line.args.size()) {
        std::string error;
        if (TakeHostOption(line.args, i, line, error)) {
            if (!error.empty()) return UsageError(error);
            continue;
        }
        const std::string& arg = line.args[i++];
        if (arg == "--trace") {
            options.trace = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("run: unknown option " + arg);
        } else {
            script = arg;
            break;
        }
    }
    if (line.help) return PrintHelp();
    if (script.empty()) return UsageError("run needs a script: tavrel-host run SCRIPT.lua [ARGS...]");
    options.scriptName = script;
    options.args.assign(line.args.begin() + static_cast<std::ptrdiff_t>(i), line.args.end());

    // The host is declared before the Lua state and so destroyed after it, also when an exception
    // unwinds: the state's objects are released while their host still exists.
    Host host(line.options);
    host.LoadPlugin(PluginPathOf(line));
    lua::Script lua(host, std::move(options));
    int status = lua.RunFile(script);
    lua.Close();
    return status;
}

}  // namespace tavrel::host
