#include "datagram/ICMPPing.h"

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

ClassDefinition gICMPPingClass = StubClass("ICMPPing", nullptr);

void CreatePingerList() {}
void PollPingers() {}
void DispatchICMPPing(SocketEvent*) {}
