#include "CommandLine.h"

#include <unistd.h>

#include <cstdlib>

namespace tavrel::host {

const char* const kHostOptionsHelp =
    "  --plugin PATH        load this plugin (default: TavrelSockets.so beside tavrel-host)\n"
    "  --host-version V     answer V to REALGetRBVersion (default 5.0)\n"
    "  --without NAME       leave the named host service out (repeatable)\n"
    "  --not-running        answer false to REALinRuntime, as a host whose scripts are not running\n"
    "  --help               print this help\n";

namespace {

bool NeedsValue(const std::vector<std::string>& args, size_t i, std::string& error) {
    if (i + 1 < args.size()) return true;
    error = args[i] + " needs a value";
    return false;
}

bool ParseVersion(const std::string& text, double& version) {
    if (text.empty()) return false;
    char* end = nullptr;
    version = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && version >= 0.0;
}

}  // namespace

bool TakeHostOption(const std::vector<std::string>& args, size_t& i, CommandLine& line, std::string& error) {
    const std::string& arg = args[i];
    if (arg == "--plugin") {
        if (NeedsValue(args, i, error)) line.pluginPath = args[++i];
    } else if (arg == "--host-version") {
        if (NeedsValue(args, i, error) && !ParseVersion(args[++i], line.options.version))
            error = "--host-version takes a number such as 3.5, not " + args[i];
    } else if (arg == "--without") {
        if (NeedsValue(args, i, error)) line.options.without.insert(args[++i]);
    } else if (arg == "--not-running") {
        line.options.scriptsRunning = false;
    } else if (arg == "--help" || arg == "-h") {
        line.help = true;
    } else {
        return false;
    }
    ++i;
    return true;
}

bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    while (i < args.size()) {
        if (TakeHostOption(args, i, line, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (args[i].size() > 1 && args[i][0] == '-') {
            error = "unknown option " + args[i];
            return false;
        }
        line.command = args[i++];
        line.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return true;
    }
    if (!line.help) error = "no command given";
    return line.help;
}

std::string PluginPathOf(const CommandLine& line) {
    if (!line.pluginPath.empty()) return line.pluginPath;
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "TavrelSockets.so";
    std::string self(buffer, static_cast<size_t>(n));
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/TavrelSockets.so";
}

}  // namespace tavrel::host
