// The members every AppleTalk class shares: each answers false, 0, the empty
// string or Nil and ignores what it is given. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"
#include "core/EntryPoint.h"

namespace appletalk {

// Property accessors: (object, param) and (object, param, value).
REALobject GetNil(REALobject object, uintptr_t param);
REALstring GetEmpty(REALobject object, uintptr_t param);
int32_t GetZero(REALobject object, uintptr_t param);
bool GetFalse(REALobject object, uintptr_t param);
void IgnoreObject(REALobject object, uintptr_t param, REALobject value);
void IgnoreString(REALobject object, uintptr_t param, REALstring value);
void IgnoreInteger(REALobject object, uintptr_t param, int32_t value);
void IgnoreBoolean(REALobject object, uintptr_t param, bool value);

// Methods, by their declared arguments and result.
bool AnswerFalse(REALobject object);
bool AnswerFalseFor(REALobject object, REALobject argument);
void DoNothing(REALobject object);
void DoNothingWithObject(REALobject object, REALobject argument);
void DoNothingWithString(REALobject object, REALstring argument);
REALstring AnswerEmpty(REALobject object);
REALstring AnswerEmptyFor(REALobject object, int32_t argument);
REALobject AnswerNil(REALobject object);
REALobject AnswerNilFor(REALobject object, int32_t argument);

// The empty string the host language expects where a String is answered.
REALstring EmptyString();

// Registration records.
PropertyDefinition Accessor(const char* name, const char* type, REALproc getter, REALproc setter,
                            uintptr_t selector = 0, const char* group = nullptr);
PropertyDefinition DirectField(const char* name, const char* type, std::size_t offset, const char* group = nullptr);

// A class without a super class; counts come from the arrays.
ClassDefinition InertClass(const char* name, uint32_t dataSize, void (*constructor)(REALobject),
                           PropertyDefinition* properties, uint32_t propertyCount, MethodDefinition* methods,
                           uint32_t methodCount, EventDefinition* events, uint32_t eventCount);

}  // namespace appletalk
