// AppleTalkBrowser and AppleTalkInfo: the zone and name lookups of AppleTalk.
// No search ever starts and no zone or address is ever found.
#include <cstddef>
#include <cstring>

#include "appletalk/AppleTalk.h"
#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {
namespace {

// All three fields are open to the host through direct access, so each stays an int32_t to match
// the Integer declared for it. They lie at offsets 0, 4 and 8, 12 bytes in all; the property table
// lists them in another order, which works because it takes the offsets from offsetof.
struct AppleTalkBrowserData {
    int32_t lastErrorCode;
    int32_t responseCount;
    int32_t timeout;
};

// Without this, the three direct fields would have no defined starting value, as no getter stands
// between them and the script. After it, Timeout, ResponseCount and LastErrorCode all read 0.
void AppleTalkBrowserConstructor(REALobject object) {
    std::memset(InstanceData<AppleTalkBrowserData>(object, gAppleTalkBrowserClass), 0, sizeof(AppleTalkBrowserData));
}

// Group names for the property table. The records keep the pointer, which is fine for string
// literals because they last as long as the program.
constexpr const char* kZones = "Zones";
constexpr const char* kAddresses = "Addresses";

// The 0 before each group name is the selector, written out only because the group argument comes
// after it. LastErrorCode passes no group and so gets a null one. ResponseCount is direct storage
// and thus writable: a script that sets it to 3 reads 3 back, while ZoneCount and AddressCount
// have no setter and read 0.
PropertyDefinition gAppleTalkBrowserProperties[] = {
    Accessor("LocalZone", "String", EntryPoint(&GetEmpty), nullptr, 0, kZones),
    Accessor("ZoneCount", "Integer", EntryPoint(&GetZero), nullptr, 0, kZones),
    Accessor("AddressQuery", "String", EntryPoint(&GetEmpty), EntryPoint(&IgnoreString), 0, kAddresses),
    Accessor("AddressCount", "Integer", EntryPoint(&GetZero), nullptr, 0, kAddresses),
    DirectField("ResponseCount", "Integer", offsetof(AppleTalkBrowserData, responseCount), kAddresses),
    DirectField("Timeout", "Integer", offsetof(AppleTalkBrowserData, timeout), kAddresses),
    DirectField("LastErrorCode", "Integer", offsetof(AppleTalkBrowserData, lastErrorCode)),
};

// The index is not checked: Address answers Nil and Zone an empty string for every value, negative
// ones included. That agrees with the two counts, which read 0. StartSearch returns at once and
// leaves the fields as they were.
MethodDefinition gAppleTalkBrowserMethods[] = {
    {EntryPoint(&DoNothing), nullptr, "StartSearch"},
    {EntryPoint(&AnswerNilFor), nullptr, "Address(index as Integer) as DDPNBPAddress"},
    {EntryPoint(&AnswerEmptyFor), nullptr, "Zone(index as Integer) as String"},
};

// The declaration text is what the host registers, including the parameter list of Error; the 0
// beside it is overwritten by the host.
EventDefinition gAppleTalkBrowserEvents[] = {
    {"Open", 0},
    {"Close", 0},
    {"QueryComplete", 0},
    {"Error(errCode as Integer)", 0},
};

// The two address properties share a getter, and so do the three Booleans.
PropertyDefinition gAppleTalkInfoProperties[] = {
    Accessor("LocalAddress", "DDPAddress", EntryPoint(&GetNil), nullptr, 0),
    Accessor("RouterAddress", "DDPAddress", EntryPoint(&GetNil), nullptr, 1),
    Accessor("CableRange", "Integer", EntryPoint(&GetZero), nullptr),
    Accessor("IsExtended", "Boolean", EntryPoint(&GetFalse), nullptr, 0),
    Accessor("HasRouter", "Boolean", EntryPoint(&GetFalse), nullptr, 1),
    Accessor("OneZone", "Boolean", EntryPoint(&GetFalse), nullptr, 2),
};

}  // namespace
}  // namespace appletalk

using namespace appletalk;

// Registered with a constructor because of its direct fields, but without a destructor, since
// three integers need no release.
ClassDefinition gAppleTalkBrowserClass = InertClass("AppleTalkBrowser", sizeof(AppleTalkBrowserData),
                                                    HostCallable(&AppleTalkBrowserConstructor),
                                                    gAppleTalkBrowserProperties, CountOf(gAppleTalkBrowserProperties),
                                                    gAppleTalkBrowserMethods, CountOf(gAppleTalkBrowserMethods),
                                                    gAppleTalkBrowserEvents, CountOf(gAppleTalkBrowserEvents));

// Purely computed properties, so there is no instance data, and the null method and event arrays
// go with counts of 0.
ClassDefinition gAppleTalkInfoClass = InertClass("AppleTalkInfo", 0, nullptr, gAppleTalkInfoProperties,
                                                 CountOf(gAppleTalkInfoProperties), nullptr, 0, nullptr, 0);
