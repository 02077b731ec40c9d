// The commands of tavrel-host. Each takes the parsed command line and answers
// the exit status.
#pragma once

#include <string>

#include "CommandLine.h"

namespace tavrel::host {

int DescribeCommand(CommandLine& line);

// Prints a short usage with the reason to standard error; answers 2.
int UsageError(const std::string& reason);
// Prints the commands and options; answers 0.
int PrintHelp();

}  // namespace tavrel::host
