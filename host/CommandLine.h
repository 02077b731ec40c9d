// The options every tavrel-host command shares, and the command table's shape.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

namespace tavrel::host {

struct CommandLine {
    HostOptions options;
    std::string pluginPath;  // empty: TavrelSockets.so beside this program
    bool help = false;
    bool version = false;  // --version before the command
    std::string command;
    std::vector<std::string> args;  // what follows the command, for the command to parse
};

// Host options come before the command; everything after it goes to the
// command. False with error set on a wrong command line.
bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error);

// For commands that also take host options among their own arguments: when
// args[i] is a host option, takes it (and its value), advances i past it and
// answers true. A host option with a bad value sets error and answers true.
bool TakeHostOption(const std::vector<std::string>& args, size_t& i, CommandLine& line, std::string& error);

// --plugin's path; else TavrelSockets.so beside this program (the build
// tree); else the plugin where an install puts it relative to this program.
std::string PluginPathOf(const CommandLine& line);

// What --version prints: the host's version and that of the plugin built with it.
std::string VersionText();

// A command: its name, a one-line synopsis for the help, and its function,
// which answers the exit status (2 for a wrong command line).
struct Command {
    const char* name;
    const char* synopsis;
    int (*run)(CommandLine& line);
};

extern const char* const kHostOptionsHelp;

}  // namespace tavrel::host
