// tavrel-host run [--trace] SCRIPT.lua [ARGS...]
#pragma once

#include "CommandLine.h"

namespace tavrel::host {

int RunScriptCommand(CommandLine& line);

}  // namespace tavrel::host
