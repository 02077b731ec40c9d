#include "datagram/Datagram.h"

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

ClassDefinition gDatagramClass = StubClass("Datagram", nullptr);
ClassDefinition gUDPDatagramClass = StubClass("UDPDatagram", "Datagram");
ClassDefinition gDDPDatagramClass = StubClass("DDPDatagram", "Datagram");

void RegisterDatagramClasses() {}
void RefillUDPDatagramPool() {}
void ReleaseUDPDatagramPool() {}
