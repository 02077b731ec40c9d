// The plugin's view of the host: every service is looked up by name on first
// use and kept. A service the host lacks yields null, false, 0.0 or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "PluginInterface.h"

void SetHostResolver(REALResolver resolver);

// Registration.
void HostRegisterPluginVersion(int32_t version);
void HostRegisterClass(ClassDefinition* definition);
void HostRegisterClassExtension(ClassDefinition* definition);
void HostRegisterMethod(MethodDefinition* definition);

// Host state.
double HostGetVersion();
bool HostInRuntime();

// Strings. A new string carries one reference owned by the caller.
REALstring HostBuildString(const void* bytes, size_t length);
void HostLockString(REALstring string);
void HostUnlockString(REALstring string);
const char* HostStringGetCString(REALstring string);
// The bytes and length of a host string as laid out by the host; a null
// string reads as empty.
const unsigned char* HostStringBytes(REALstring string);
uint32_t HostStringLength(REALstring string);
// A copy of a host string's bytes; "" for a null string.
std::string HostStringText(REALstring string);
// The length byte in front of the characters (the host's length-prefixed form).
const unsigned char* HostStringPascal(REALstring string);

// Stores value in a string field that holds one reference: locks the new
// value, unlocks the old one.
void HostReplaceString(REALstring* field, REALstring value);
// A field's string with one reference added for the caller, or null.
REALstring HostCopyStringRef(REALstring value);

// Objects.
void HostLockObject(REALobject object);
void HostUnlockObject(REALobject object);
REALproc HostGetEventInstance(REALobject object, const EventDefinition* event);
REALobject HostPluginNewInstance(const char* className);
REALclassRef HostPluginObjectType(const char* className);
REALobject HostCreateInstance(REALclassRef classRef);
void HostRaiseException(REALobject exception);

// Instance data of a class inside a host object.
template <class T>
T* InstanceData(REALobject object, const ClassDefinition& definition) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(object) + definition.hostWord);
}

// Creates an instance by the host's protocol for its version: below 4.0
// "PluginNewInstance"(name); otherwise "pluginObjectType"(name) once, kept in
// *cachedClass, then "CreateInstance". When fallBackToNewInstance is true a
// host that gives no class handle is asked with "PluginNewInstance" instead.
REALobject HostNewInstanceOf(const char* className, REALclassRef* cachedClass, bool fallBackToNewInstance);

// Held while a ConnectionRequest or UDPDatagram instance is created.
extern std::mutex gCreationLock;
