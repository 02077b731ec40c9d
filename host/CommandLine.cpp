/*
 * Turns the program's arguments into a CommandLine and works out which plugin file to load.
 * ParseCommandLine walks the arguments left to right and hands each one to TakeHostOption, which
 * either consumes a shared option or declines it. The first argument that is not an option becomes
 * the command, and the rest is copied unread into line.args, where a command may call
 * TakeHostOption again. PluginPathOf reads the parsed result, so it belongs after parsing is
 * complete.
 */
#include "CommandLine.h"

#include <cstdlib>
#include <filesystem>

#include "PluginInterface.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrel::host {

const char* const kHostOptionsHelp =
    "  --plugin PATH        load this plugin (default: " TAVREL_PLUGIN_FILE
    " beside tavrel-host, else the installed one)\n"
    "  --host-version V     answer V to REALGetRBVersion (default 5.0)\n"
    "  --without NAME       leave the named host service out (repeatable)\n"
    "  --not-running        answer false to REALinRuntime, as a host whose scripts are not running\n"
    "  --help               print this help\n"
    "  --version            print the host's and the plugin's versions\n";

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
    // The whole text must be a number: "3.5x" leaves end on the x and is refused. The comparison
    // also refuses NaN, which is never >= 0.
    return end && *end == '\0' && version >= 0.0;
}

}  // namespace

bool TakeHostOption(const std::vector<std::string>& args, size_t& i, CommandLine& line, std::string& error) {
    const std::string& arg = args[i];
    if (arg == "--plugin") {
        if (NeedsValue(args, i, error)) line.pluginPath = args[++i];
    } else if (arg == "--host-version") {
        // The index moves to the value only once NeedsValue has found one, so args[i] in the
        // message below is the rejected value and not the option.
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
    // Steps past the option, or past its value when one was taken, as i was already moved onto it.
    ++i;
    return true;
}

bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    while (i < args.size()) {
        if (TakeHostOption(args, i, line, error)) {
            // Only a non-empty error tells a bad value from a good one here, so the caller must
            // pass error in empty.
            if (!error.empty()) return false;
            continue;
        }
        if (args[i] == "--version") {
            line.version = true;
            ++i;
            continue;
        }
        // A lone "-" is too short to be an option and is taken as the command.
        if (args[i].size() > 1 && args[i][0] == '-') {
            error = "unknown option " + args[i];
            return false;
        }
        line.command = args[i++];
        line.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return true;
    }
    if (!line.help && !line.version) error = "no command given";
    return line.help || line.version;
}

std::string PluginPathOf(const CommandLine& line) {
    if (!line.pluginPath.empty()) return line.pluginPath;
    std::error_code failed;
#ifdef _WIN32
    char module[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameA(nullptr, module, sizeof module);
    // A return equal to the buffer size means the path was cut short, so the bare file name is
    // used instead.
    if (length == 0 || length >= sizeof module) return TAVREL_PLUGIN_FILE;
    std::filesystem::path self(module);
#else
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return TAVREL_PLUGIN_FILE;
#endif
    std::filesystem::path beside = self.parent_path() / TAVREL_PLUGIN_FILE;
    std::filesystem::path installed = self.parent_path() / TAVREL_INSTALLED_PLUGIN;
    // The installed path wins only when it exists and the one beside the program does not. With
    // neither present, the path beside the program is returned.
    if (!std::filesystem::exists(beside, failed) && std::filesystem::exists(installed, failed))
        return installed.lexically_normal().string();
    return beside.string();
}

std::string VersionText() {
    return "tavrel-host " TAVREL_HOST_VERSION " (plugin interface version " + std::to_string(kPluginInterfaceVersion) +
           ")\nTavrelSockets " TAVREL_PLUGIN_VERSION "\n";
}

}  // namespace tavrel::host
