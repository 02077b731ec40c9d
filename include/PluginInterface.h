// The records and service types shared by the plugin and any host that loads it.
//
// The host fills the hostWord fields while it registers a record; the plugin
// only hands them back. Fields that hold an address or a function are
// pointer-sized; counts, flags and versions are 32-bit.
#pragma once

#include <cstdint>

extern "C" {

// Opaque handles owned by the host. Only the string layout below is shared.
struct REALstringStruct;
struct REALobjectStruct;
struct REALclassStruct;
typedef REALstringStruct* REALstring;
typedef REALobjectStruct* REALobject;
typedef REALclassStruct* REALclassRef;

// Any entry point handed across the interface; cast to its real type to call.
typedef void (*REALproc)(void);

// A host string as the plugin reads it: the second word points at a length
// byte, the characters and a NUL; the fourth word holds the byte length.
// The length byte of a string longer than 255 bytes reads 255.
struct REALstringLayout {
    uintptr_t hostWord0;
    const unsigned char* pascalText;
    uintptr_t hostWord2;
    uintptr_t byteLength;
};

// Getter and setter both set to this value: the host reads and writes the
// instance-data field at byte offset param itself.
#define REAL_DIRECT_ACCESS ((REALproc)(~(uintptr_t)0))

struct PropertyDefinition {
    const char* group;     // may be null
    const char* name;
    const char* type;      // "Integer", "Boolean", "String", "Double", a class name, ...
    uint32_t flags;
    REALproc getter;       // getter(object, param) or REAL_DIRECT_ACCESS
    REALproc setter;       // setter(object, param, value), 0 for read-only, or REAL_DIRECT_ACCESS
    uintptr_t param;       // handed to getter and setter; the field offset for direct access
    REALproc editor;
    uint32_t enumCount;
    const char** enumEntries;
};

struct MethodDefinition {
    REALproc function;     // object first for a class member
    REALproc reserved;
    const char* declaration;   // "Read(count as Integer) as String"
};

struct EventDefinition {
    const char* declaration;   // "Error(errCode as Integer)"
    uintptr_t hostWord;        // filled by the host; passed back to GetEventInstance
};

struct EventInstanceDefinition {
    const char* name;
    REALproc function;
};

struct ClassDefinition {
    uint32_t version;          // kPluginInterfaceVersion
    const char* name;
    const char* superName;     // null for none
    uint32_t dataSize;         // bytes of this class's instance data
    uintptr_t hostWord;        // filled by the host: offset of the instance data in an object
    void (*constructor)(REALobject);
    void (*destructor)(REALobject);
    PropertyDefinition* properties;
    uint32_t propertyCount;
    MethodDefinition* methods;
    uint32_t methodCount;
    EventDefinition* events;
    uint32_t eventCount;
    EventInstanceDefinition* eventInstances;
    uint32_t eventInstanceCount;
    uintptr_t reserved1;
    uintptr_t reserved2;
    uintptr_t reserved3;
};

enum { kPluginInterfaceVersion = 5 };

// The resolver handed to REALPluginMain: a service name to its entry, or null.
typedef void* (*REALResolver)(const char* serviceName);
typedef void (*REALPluginMainProc)(REALResolver resolver);

// Service types, by the name the resolver knows them under.
typedef void (*RegisterPluginVersionProc)(int32_t version);              // "RegisterPluginVersion"
typedef void (*PluginRegisterClassProc)(ClassDefinition* definition);    // "PluginRegisterClass"
typedef void (*PluginRegisterClassExtensionProc)(ClassDefinition* definition); // "PluginRegisterClassExtension"
typedef void (*PluginRegisterMethodProc)(MethodDefinition* definition);  // "PluginRegisterMethod"
typedef double (*REALGetRBVersionProc)(void);                            // "REALGetRBVersion"
typedef bool (*REALinRuntimeProc)(void);                                 // "REALinRuntime"
typedef REALstring (*REALBuildStringProc)(const char* bytes, int32_t length); // "REALBuildString"
typedef const char* (*StringGetCStringProc)(REALstring string);          // "StringGetCString"
typedef void (*REALLockStringProc)(REALstring string);                   // "REALLockString"
typedef void (*REALUnlockStringProc)(REALstring string);                 // "REALUnlockString"
typedef void (*REALLockObjectProc)(REALobject object);                   // "REALLockObject"
typedef void (*REALUnlockObjectProc)(REALobject object);                 // "REALUnlockObject"
typedef REALproc (*GetEventInstanceProc)(REALobject object, uintptr_t eventHostWord); // "GetEventInstance"
typedef REALobject (*PluginNewInstanceProc)(const char* className);      // "PluginNewInstance"
typedef REALclassRef (*pluginObjectTypeProc)(const char* className);     // "pluginObjectType"
typedef REALobject (*CreateInstanceProc)(REALclassRef classRef);         // "CreateInstance"
typedef void (*RuntimeRaiseExceptionProc)(REALobject exception);         // "RuntimeRaiseException"

}  // extern "C"
