// AppleTalkBrowser and AppleTalkInfo: the zone and name lookups of AppleTalk.
// No search ever starts and no zone or address is ever found.
#include <cstddef>
#include <cstring>

#include "appletalk/AppleTalk.h"
#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {
namespace {

struct AppleTalkBrowserData {
    int32_t lastErrorCode;
    int32_t responseCount;
    int32_t timeout;
};

void AppleTalkBrowserConstructor(REALobject object) {
    std::memset(InstanceData<AppleTalkBrowserData>(object, gAppleTalkBrowserClass), 0, sizeof(AppleTalkBrowserData));
}

constexpr const char* kZones = "Zones";
constexpr const char* kAddresses = "Addresses";

PropertyDefinition gAppleTalkBrowserProperties[] = {
    Accessor("LocalZone", "String", Entry(&GetEmpty), nullptr, 0, kZones),
    Accessor("ZoneCount", "Integer", Entry(&GetZero), nullptr, 0, kZones),
    Accessor("AddressQuery", "String", Entry(&GetEmpty), Entry(&IgnoreString), 0, kAddresses),
    Accessor("AddressCount", "Integer", Entry(&GetZero), nullptr, 0, kAddresses),
    DirectField("ResponseCount", "Integer", offsetof(AppleTalkBrowserData, responseCount), kAddresses),
    DirectField("Timeout", "Integer", offsetof(AppleTalkBrowserData, timeout), kAddresses),
    DirectField("LastErrorCode", "Integer", offsetof(AppleTalkBrowserData, lastErrorCode)),
};

MethodDefinition gAppleTalkBrowserMethods[] = {
    {Entry(&DoNothing), nullptr, "StartSearch"},
    {Entry(&AnswerNilFor), nullptr, "Address(index as Integer) as DDPNBPAddress"},
    {Entry(&AnswerEmptyFor), nullptr, "Zone(index as Integer) as String"},
};

EventDefinition gAppleTalkBrowserEvents[] = {
    {"Open", 0}, {"Close", 0}, {"QueryComplete", 0}, {"Error(errCode as Integer)", 0},
};

// The two address properties share a getter, and so do the three Booleans.
PropertyDefinition gAppleTalkInfoProperties[] = {
    Accessor("LocalAddress", "DDPAddress", Entry(&GetNil), nullptr, 0),
    Accessor("RouterAddress", "DDPAddress", Entry(&GetNil), nullptr, 1),
    Accessor("CableRange", "Integer", Entry(&GetZero), nullptr),
    Accessor("IsExtended", "Boolean", Entry(&GetFalse), nullptr, 0),
    Accessor("HasRouter", "Boolean", Entry(&GetFalse), nullptr, 1),
    Accessor("OneZone", "Boolean", Entry(&GetFalse), nullptr, 2),
};

}  // namespace
}  // namespace appletalk

using namespace appletalk;

ClassDefinition gAppleTalkBrowserClass =
    InertClass("AppleTalkBrowser", sizeof(AppleTalkBrowserData), &AppleTalkBrowserConstructor,
               gAppleTalkBrowserProperties, CountOf(gAppleTalkBrowserProperties), gAppleTalkBrowserMethods,
               CountOf(gAppleTalkBrowserMethods), gAppleTalkBrowserEvents, CountOf(gAppleTalkBrowserEvents));

ClassDefinition gAppleTalkInfoClass = InertClass("AppleTalkInfo", 0, nullptr, gAppleTalkInfoProperties,
                                                 CountOf(gAppleTalkInfoProperties), nullptr, 0, nullptr, 0);
