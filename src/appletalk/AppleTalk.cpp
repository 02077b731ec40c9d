#include "appletalk/AppleTalk.h"

#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {

// Asks the host for a string of length 0 on each call instead of keeping one, so there is no
// reference to hold or release here.
REALstring EmptyString() { return HostBuildString("", 0); }

REALobject GetNil(REALobject, uintptr_t) { return nullptr; }
REALstring GetEmpty(REALobject, uintptr_t) { return EmptyString(); }
int32_t GetZero(REALobject, uintptr_t) { return 0; }
bool GetFalse(REALobject, uintptr_t) { return false; }
void IgnoreObject(REALobject, uintptr_t, REALobject) {}
void IgnoreString(REALobject, uintptr_t, REALstring) {}
void IgnoreInteger(REALobject, uintptr_t, int32_t) {}
void IgnoreBoolean(REALobject, uintptr_t, bool) {}

bool AnswerFalse(REALobject) { return false; }
// The argument is typed as a plain object, which lets methods taking different classes share this
// function.
bool AnswerFalseFor(REALobject, REALobject) { return false; }
void DoNothing(REALobject) {}
void DoNothingWithObject(REALobject, REALobject) {}
void DoNothingWithString(REALobject, REALstring) {}
REALstring AnswerEmpty(REALobject) { return EmptyString(); }
REALstring AnswerEmptyFor(REALobject, int32_t) { return EmptyString(); }
REALobject AnswerNil(REALobject) { return nullptr; }
REALobject AnswerNilFor(REALobject, int32_t) { return nullptr; }

// Sets flags to 0 and leaves out the editor and the enum list. The selector goes into param, which
// the host hands to both getter and setter.
PropertyDefinition Accessor(const char* name, const char* type, REALproc getter, REALproc setter, uintptr_t selector,
                            const char* group) {
    return PropertyDefinition{group, name, type, 0, getter, setter, selector, nullptr, 0, nullptr};
}

// Here param carries the field's byte offset instead of a selector. Getter and setter are both the
// direct-access marker, so such a property is always writable.
PropertyDefinition DirectField(const char* name, const char* type, std::size_t offset, const char* group) {
    return PropertyDefinition{group,  name,    type, 0,      REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS,
                              offset, nullptr, 0,    nullptr};
}

ClassDefinition InertClass(const char* name, uint32_t dataSize, void (*constructor)(REALobject),
                           PropertyDefinition* properties, uint32_t propertyCount, MethodDefinition* methods,
                           uint32_t methodCount, EventDefinition* events, uint32_t eventCount) {
    // Value initialisation zeroes what is not set below: the destructor, the event instances, the
    // host word and the reserved words. A class that needs a destructor sets it on the returned
    // record.
    ClassDefinition definition{};
    definition.version = kPluginInterfaceVersion;
    definition.name = name;
    definition.superName = nullptr;
    definition.dataSize = dataSize;
    definition.constructor = constructor;
    definition.properties = properties;
    definition.propertyCount = propertyCount;
    definition.methods = methods;
    definition.methodCount = methodCount;
    definition.events = events;
    definition.eventCount = eventCount;
    return definition;
}

}  // namespace appletalk
