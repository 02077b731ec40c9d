// ADSPEndpoint and ADSPListener: the stream classes of AppleTalk. Nothing
// connects, listens or raises an event; only the direct fields keep what the
// script assigned.
#include <cstddef>
#include <cstring>

#include "appletalk/AppleTalk.h"
#include "appletalk/AppleTalkInert.h"
#include "core/HostServices.h"

namespace appletalk {
namespace {

// The host reads and writes both fields itself at the offsets given in the property table, so each
// type must match its declared one: int32_t for Integer, bool for Boolean. With a 4-byte int32_t
// the flag lies at offset 4. Reordering is harmless as long as the table uses offsetof.
struct ADSPEndpointData {
    int32_t lastErrorCode;
    bool useOrderlyRelease;
};

// The only state a listener has; LocalAddress is answered by a getter and needs no field.
struct ADSPListenerData {
    int32_t lastErrorCode;
};

// Clears the whole block, so LastErrorCode reads 0 and UseOrderlyRelease reads false until a
// script assigns them. The block is located through the class record, which the host must have
// registered by then. No destructor goes with this, since the block holds no references.
void ADSPEndpointConstructor(REALobject object) {
    std::memset(InstanceData<ADSPEndpointData>(object, gADSPEndpointClass), 0, sizeof(ADSPEndpointData));
}

// Same scheme as for the endpoint, but with the listener's own record: using the other class's
// record here would clear the wrong bytes.
void ADSPListenerConstructor(REALobject object) {
    std::memset(InstanceData<ADSPListenerData>(object, gADSPListenerClass), 0, sizeof(ADSPListenerData));
}

// The six buffer properties share one getter and one setter; the selector
// counts them in order.
PropertyDefinition BufferProperty(const char* name, bool writable, uintptr_t selector) {
    // The selector travels in the record's param field and comes back as the getter's second
    // argument. GetZero ignores it, so selectors 0 to 5 all read 0. A null setter makes the
    // property read-only; a writable one accepts the value and drops it, so InputBufferCapacity
    // still reads 0 after a script sets it to 4096.
    return Accessor(name, "Integer", EntryPoint(&GetZero), writable ? EntryPoint(&IgnoreInteger) : nullptr, selector);
}

// Three behaviours are mixed here. Entries with a getter and a setter accept an assignment and
// forget it, entries with a null setter are read-only, and the two DirectField entries are real
// storage. Setting NBPAddress and reading it back therefore gives Nil, while UseOrderlyRelease
// gives back what was assigned.
PropertyDefinition gADSPEndpointProperties[] = {
    Accessor("NBPAddress", "NBPAddress", EntryPoint(&GetNil), EntryPoint(&IgnoreObject)),
    Accessor("DDPAddress", "DDPAddress", EntryPoint(&GetNil), EntryPoint(&IgnoreObject)),
    Accessor("LocalAddress", "DDPAddress", EntryPoint(&GetNil), nullptr),
    Accessor("RemoteAddress", "DDPAddress", EntryPoint(&GetNil), nullptr),
    Accessor("Lookahead", "String", EntryPoint(&GetEmpty), nullptr),
    DirectField("UseOrderlyRelease", "Boolean", offsetof(ADSPEndpointData, useOrderlyRelease)),
    BufferProperty("InputBufferCapacity", true, 0),
    BufferProperty("InputBufferSize", false, 1),
    BufferProperty("InputBufferAvailable", false, 2),
    BufferProperty("OutputBufferCapacity", true, 3),
    BufferProperty("OutputBufferSize", false, 4),
    BufferProperty("OutputBufferAvailable", false, 5),
    DirectField("LastErrorCode", "Integer", offsetof(ADSPEndpointData, lastErrorCode)),
};

// The function in each record must fit its declaration, because the host calls it through an
// untyped pointer. Read and ReadAll are each declared twice, once answering a String and once a
// TavrelStream, so the pairs need different functions: the first answers an empty string, the
// second Nil. Connect and Accept differ in the same way by their argument.
MethodDefinition gADSPEndpointMethods[] = {
    {EntryPoint(&AnswerFalse), nullptr, "Connect() as Boolean"},
    {EntryPoint(&AnswerFalseFor), nullptr, "Accept(inReq as ConnectionRequest) as Boolean"},
    {EntryPoint(&DoNothing), nullptr, "Disconnect"},
    {EntryPoint(&DoNothing), nullptr, "Close"},
    {EntryPoint(&AnswerEmptyFor), nullptr, "Read(count as Integer) as String"},
    {EntryPoint(&AnswerEmpty), nullptr, "ReadAll() as String"},
    {EntryPoint(&DoNothingWithString), nullptr, "Write(message as String)"},
    {EntryPoint(&AnswerNilFor), nullptr, "Read(count as Integer) as TavrelStream"},
    {EntryPoint(&AnswerNil), nullptr, "ReadAll() as TavrelStream"},
    {EntryPoint(&DoNothingWithObject), nullptr, "WriteStream(stream as TavrelStream)"},
};

// The second value of each entry is the word the host fills in during registration, so the array
// has to stay writable and start at 0.
EventDefinition gADSPEndpointEvents[] = {
    {"Open", 0},         {"Close", 0},         {"Connected", 0},
    {"Disconnected", 0}, {"DataAvailable", 0}, {"Error(errCode as Integer)", 0},
    {"SendComplete", 0},
};

// LastErrorCode can be both read and written by scripts, since direct access covers both ways;
// LocalAddress has no setter and always reads Nil.
PropertyDefinition gADSPListenerProperties[] = {
    DirectField("LastErrorCode", "Integer", offsetof(ADSPListenerData, lastErrorCode)),
    Accessor("LocalAddress", "DDPAddress", EntryPoint(&GetNil), nullptr),
};

// The three Listen overloads differ only in the class of the address. Each arrives as a plain
// object reference, so one function serves them all, and it answers false without looking at the
// address.
MethodDefinition gADSPListenerMethods[] = {
    {EntryPoint(&AnswerFalseFor), nullptr, "Listen(address as DDPAddress) as Boolean"},
    {EntryPoint(&AnswerFalseFor), nullptr, "Listen(address as NBPAddress) as Boolean"},
    {EntryPoint(&AnswerFalseFor), nullptr, "Listen(address as DDPNBPAddress) as Boolean"},
    {EntryPoint(&DoNothing), nullptr, "Stop"},
};

EventDefinition gADSPListenerEvents[] = {
    {"Open", 0},  {"Close", 0}, {"NewConnection(req as ConnectionRequest)", 0}, {"Error(errCode as Integer)", 0},
    {"Bound", 0},
};

}  // namespace
}  // namespace appletalk

using namespace appletalk;

// The record stores pointers to the three arrays, not copies, so they must live as long as the
// record does. The counts come from CountOf, so an entry added to an array is registered without a
// further change here.
ClassDefinition gADSPEndpointClass = InertClass("ADSPEndpoint", sizeof(ADSPEndpointData),
                                                HostCallable(&ADSPEndpointConstructor), gADSPEndpointProperties,
                                                CountOf(gADSPEndpointProperties), gADSPEndpointMethods,
                                                CountOf(gADSPEndpointMethods), gADSPEndpointEvents,
                                                CountOf(gADSPEndpointEvents));

// The constructor, data size and arrays must all belong to the listener: the size tells the host
// how many bytes to set aside, and the constructor clears exactly that many.
ClassDefinition gADSPListenerClass = InertClass("ADSPListener", sizeof(ADSPListenerData),
                                                HostCallable(&ADSPListenerConstructor), gADSPListenerProperties,
                                                CountOf(gADSPListenerProperties), gADSPListenerMethods,
                                                CountOf(gADSPListenerMethods), gADSPListenerEvents,
                                                CountOf(gADSPListenerEvents));
