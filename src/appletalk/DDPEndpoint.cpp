// DDPEndpoint: the datagram class of AppleTalk. It opens nothing and sends
// nothing; LastErrorCode keeps what the script assigned.
#include <cstddef>
#include <cstring>

#include "appletalk/AppleTalk.h"
#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {
namespace {

// Its one field is shared with the host, which reaches it by offset; Bound has no field because
// its getter answers a constant.
struct DDPEndpointData {
    int32_t lastErrorCode;
};

// Makes LastErrorCode start at 0. A field added to the struct is cleared as well, since the size
// is taken from the type.
void DDPEndpointConstructor(REALobject object) {
    std::memset(InstanceData<DDPEndpointData>(object, gDDPEndpointClass), 0, sizeof(DDPEndpointData));
}

// Bound has a setter, so a script may assign true without an error, yet it reads false afterwards.
// LastErrorCode is the one property here that keeps its value.
PropertyDefinition gDDPEndpointProperties[] = {
    Accessor("LocalAddress", "DDPAddress", EntryPoint(&GetNil), nullptr),
    DirectField("LastErrorCode", "Integer", offsetof(DDPEndpointData, lastErrorCode)),
    Accessor("Bound", "Boolean", EntryPoint(&GetFalse), EntryPoint(&IgnoreBoolean)),
};

// Open answers false for each of the three address classes and does not touch LastErrorCode, so a
// script sees the failure only in the result. Send has no result and drops the datagram.
MethodDefinition gDDPEndpointMethods[] = {
    {EntryPoint(&AnswerFalseFor), nullptr, "Open(address as DDPAddress) as Boolean"},
    {EntryPoint(&AnswerFalseFor), nullptr, "Open(address as NBPAddress) as Boolean"},
    {EntryPoint(&AnswerFalseFor), nullptr, "Open(address as DDPNBPAddress) as Boolean"},
    {EntryPoint(&DoNothing), nullptr, "Close"},
    {EntryPoint(&DoNothingWithObject), nullptr, "Send(inDatagram as Datagram)"},
};

// Each entry needs its own host word, by which the host tells the events of this class apart.
EventDefinition gDDPEndpointEvents[] = {
    {"Open", 0},  {"Close", 0}, {"DatagramReceived(data as DDPDatagram)", 0}, {"Error(errCode as Integer)", 0},
    {"Bound", 0},
};

}  // namespace
}  // namespace appletalk

using namespace appletalk;

// The record and its arrays are filled in while the library loads, before the host can call the
// entry point that registers them.
ClassDefinition gDDPEndpointClass = InertClass("DDPEndpoint", sizeof(DDPEndpointData),
                                               HostCallable(&DDPEndpointConstructor), gDDPEndpointProperties,
                                               CountOf(gDDPEndpointProperties), gDDPEndpointMethods,
                                               CountOf(gDDPEndpointMethods), gDDPEndpointEvents,
                                               CountOf(gDDPEndpointEvents));
