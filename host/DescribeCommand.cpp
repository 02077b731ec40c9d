/*
 * Parses the describe command's own arguments, loads the plugin into a fresh Host and prints the
 * chosen listing to standard output.
 */
#include "Commands.h"

#include <cstdio>

namespace tavrel::host {

int DescribeCommand(CommandLine& line) {
    enum { kText, kJson, kMarkdown } format = kText;
    // No increment here: TakeHostOption moves i itself, and the other path does so when it reads
    // the argument.
    for (size_t i = 0; i < line.args.size();) {
        std::string error;
        if (TakeHostOption(line.args, i, line, error)) {
            if (!error.empty()) return UsageError(error);
            continue;
        }
        const std::string& arg = line.args[i++];
        if (arg == "--json") format = kJson;
        else if (arg == "--markdown") format = kMarkdown;
        else return UsageError("describe: unexpected " + arg);
    }
    // Answered before a Host exists, so help works without a loadable plugin.
    if (line.help) return PrintHelp();
    Host host(line.options);
    host.LoadPlugin(PluginPathOf(line));
    std::string out = format == kJson       ? host.DescribeJson()
                      : format == kMarkdown ? host.DescribeMarkdown()
                                            : host.DescribeText();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace tavrel::host
