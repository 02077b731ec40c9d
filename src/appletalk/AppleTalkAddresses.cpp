// DDPAddress, NBPAddress and DDPNBPAddress: values a script may fill in, none
// of which is kept.
#include "appletalk/AppleTalk.h"
#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {
namespace {

// The one field of a DDPNBPAddress; nothing ever sets it.
struct DDPNBPAddressData {
    // Null from construction on, and read as an empty string in that state.
    REALstring address;
};

// Depends on the host having registered the class, because the position of the data inside an
// object comes from the class record.
DDPNBPAddressData* DataOf(REALobject object) { return InstanceData<DDPNBPAddressData>(object, gDDPNBPAddressClass); }

void DDPNBPAddressConstructor(REALobject object) { DataOf(object)->address = nullptr; }

// Releases the reference held in the field, then clears the field so that no stale pointer is left
// in the object.
void DDPNBPAddressDestructor(REALobject object) {
    DDPNBPAddressData* data = DataOf(object);
    HostUnlockString(data->address);
    data->address = nullptr;
}

REALstring GetAddress(REALobject object, uintptr_t) {
    REALstring address = DataOf(object)->address;
    // A null field is answered with an empty string, so the script gets a String value and not a
    // null reference. As the field stays null, this is the branch taken.
    return address ? HostCopyStringRef(address) : EmptyString();
}

// Reads 0 whatever was assigned: after Node is set to 12 it still reads 0.
PropertyDefinition IntegerField(const char* name) {
    return Accessor(name, "Integer", EntryPoint(&GetZero), EntryPoint(&IgnoreInteger));
}

// The String counterpart: assignments are accepted and dropped, and each read builds a fresh empty
// string.
PropertyDefinition StringField(const char* name) {
    return Accessor(name, "String", EntryPoint(&GetEmpty), EntryPoint(&IgnoreString));
}

PropertyDefinition gDDPAddressProperties[] = {IntegerField("Network"), IntegerField("Node"), IntegerField("Socket")};

PropertyDefinition gNBPAddressProperties[] = {StringField("Address"), StringField("Name"), StringField("Type"),
                                              StringField("Zone")};

// Address is the one entry whose getter looks at the object; the other six use the fixed answers.
// Its setter still drops the value, so assigning Address does not change the field.
PropertyDefinition gDDPNBPAddressProperties[] = {
    Accessor("Address", "String", EntryPoint(&GetAddress), EntryPoint(&IgnoreString)),
    StringField("Name"),
    StringField("Type"),
    StringField("Zone"),
    IntegerField("Network"),
    IntegerField("Node"),
    IntegerField("Socket"),
};

// InertClass takes no destructor, so it is added to the finished record. Doing this in a function
// lets the global below be initialised in a single expression, before the host can see the record
// without its destructor.
ClassDefinition MakeDDPNBPAddressClass() {
    ClassDefinition definition = InertClass("DDPNBPAddress", sizeof(DDPNBPAddressData),
                                            HostCallable(&DDPNBPAddressConstructor), gDDPNBPAddressProperties,
                                            CountOf(gDDPNBPAddressProperties), nullptr, 0, nullptr, 0);
    definition.destructor = HostCallable(&DDPNBPAddressDestructor);
    return definition;
}

}  // namespace
}  // namespace appletalk

using namespace appletalk;

// Data size 0 and no constructor: none of the accessors touches the object, so there is nothing to
// store or to clear.
ClassDefinition gDDPAddressClass = InertClass("DDPAddress", 0, nullptr, gDDPAddressProperties,
                                              CountOf(gDDPAddressProperties), nullptr, 0, nullptr, 0);
ClassDefinition gNBPAddressClass = InertClass("NBPAddress", 0, nullptr, gNBPAddressProperties,
                                              CountOf(gNBPAddressProperties), nullptr, 0, nullptr, 0);
// Unlike the two records above, this one has instance data and therefore a constructor and a
// destructor, which belong together.
ClassDefinition gDDPNBPAddressClass = MakeDDPNBPAddressClass();
