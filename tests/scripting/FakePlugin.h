// A small plugin for the scripting tests: a class with a property, method and
// event of every type, overloads, a subclass, objects the plugin keeps, an
// exception, global methods and a SystemClass extension.
#pragma once

#include "PluginInterface.h"

namespace scriptfake {

void PluginMain(REALResolver resolver);

}  // namespace scriptfake
