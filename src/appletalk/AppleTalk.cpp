#include "appletalk/AppleTalk.h"

namespace {
// Placeholder until the class has its members.
ClassDefinition StubClass(const char* name, const char* superName) {
    ClassDefinition definition{};
    definition.version = kPluginInterfaceVersion;
    definition.name = name;
    definition.superName = superName;
    definition.dataSize = 4;
    return definition;
}
}  // namespace

ClassDefinition gDDPAddressClass = StubClass("DDPAddress", nullptr);
ClassDefinition gNBPAddressClass = StubClass("NBPAddress", nullptr);
ClassDefinition gDDPNBPAddressClass = StubClass("DDPNBPAddress", nullptr);
ClassDefinition gADSPEndpointClass = StubClass("ADSPEndpoint", nullptr);
ClassDefinition gADSPListenerClass = StubClass("ADSPListener", nullptr);
ClassDefinition gDDPEndpointClass = StubClass("DDPEndpoint", nullptr);
ClassDefinition gAppleTalkBrowserClass = StubClass("AppleTalkBrowser", nullptr);
ClassDefinition gAppleTalkInfoClass = StubClass("AppleTalkInfo", nullptr);
