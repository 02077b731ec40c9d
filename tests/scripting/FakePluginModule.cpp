// The fake plugin as a loadable library, for scripts run by tavrel-host.
#include "FakePlugin.h"

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver) {
    scriptfake::PluginMain(resolver);
}
