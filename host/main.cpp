// tavrel-host: loads the plugin and runs one command against it.
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "Commands.h"

#ifdef TAVREL_HAS_LUA
#include "lua/RunScript.h"
#endif

namespace tavrel::host {
namespace {

// The command table. The scripting layer adds "run" here (host/lua/).
const Command kCommands[] = {
    {"describe", "describe [--json | --markdown]   list what the plugin registers, in order", &DescribeCommand},
#ifdef TAVREL_HAS_LUA
    {"run", "run [--trace] SCRIPT.lua [ARGS...]  run a Lua script against the plugin (--trace: events on stderr)",
     &RunScriptCommand},
#endif
};

// Compares the name with each table entry in turn and returns a pointer into the static table, so
// the result stays valid for the whole run. The match is exact and case-sensitive; a name that is
// not in the table gives null, which main turns into a usage error.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace

// Returns the exit status as well as printing, so main can return the call directly. Status 2
// marks a wrong command line; a command that throws ends with 1.
int UsageError(const std::string& reason) {
    std::fprintf(stderr,
                 "tavrel-host: %s\nusage: tavrel-host [options] COMMAND [ARGS]  (tavrel-host --help for more)\n",
                 reason.c_str());
    return 2;
}

int PrintHelp() {
    std::printf(
        "usage: tavrel-host [options] COMMAND [ARGS]\n\nThe reference host: loads the TavrelSockets plugin "
        "and runs a command against it.\n\nCommands:\n");
    for (const Command& c : kCommands) std::printf("  %s\n", c.synopsis);
    std::printf("\nOptions:\n%s", kHostOptionsHelp);
    return 0;
}

}  // namespace tavrel::host

int main(int argc, char** argv) {
#ifdef _WIN32
    // The same bytes as on Linux: no CR before each line end.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    using namespace tavrel::host;
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, line, error)) return UsageError(error);
    // The general help is printed only when no command was named. With both, control goes on to
    // the command, which receives the whole parsed line. This test also comes before the version
    // test, so help wins when both are set.
    if (line.help && line.command.empty()) return PrintHelp();
    if (line.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    const Command* command = FindCommand(line.command);
    if (!command) return UsageError("unknown command " + line.command);
    try {
        // The command's own result becomes the exit status of the process.
        return command->run(line);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel-host: %s\n", e.what());
        return 1;
    }
}
