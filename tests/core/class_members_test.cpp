/*
 * Holds a hand-written table of the plugin's classes and checks it against what the plugin
 * registers when its entry point runs in a test host. The single test loads the plugin, looks each
 * table row up by class name and compares superclass, data size, methods, events and properties.
 * Members are compared in sequence, so moving one in the plugin means moving it in the table too.
 * The walk goes from the table to the host, so a class is checked here once it has a row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"

using tavrel::host::Host;
using tavrel::host::PropertyInfo;
using tavrel::host::Registration;

namespace {

// There is no write-only value: the test expects every listed property to be readable, and this
// decides only whether it must be writable as well.
enum Access { kReadOnly, kReadWrite };

// One expected property. Rows fill it by position, so reordering the fields would silently change
// the meaning of rows whose neighbouring types agree, such as name and type. The group comes last
// with a default, so that most rows can leave it out.
struct Property {
    const char* name;
    const char* type;
    Access access;
    // Must equal the host's own flag for the property. The rows that set it have no selector to
    // check and carry -1.
    bool direct;
    // Zero is a real selector and is checked, which is why the value for ignoring is negative.
    // Selectors may repeat within a class: in AppleTalkInfo both LocalAddress and IsExtended
    // expect 0.
    int selector;                 // the parameter word of accessor properties; -1 to ignore
    const char* group = nullptr;  // the property group, null for none
};

// One expected class, holding only what the class itself registers. Inherited members are not
// repeated: UDPDatagram lists Address and Port, while Length and Data stand in the row of
// Datagram.
struct ClassShape {
    const char* name;
    // Null and "Object" are different expectations: TCPEndpoint must name "Object" as its
    // superclass, while a null row must have no superclass registered at all.
    const char* superName;  // null for none
    std::vector<Property> properties;
    // Full declarations, matched letter for letter, so parameter names and parentheses count:
    // ICMPPing has "Stop()" but TCPListener has "Stop". Overloads are separate entries, even the
    // two Read methods of ADSPEndpoint that differ only in return type.
    std::vector<std::string> methods;
    std::vector<std::string> events;
};

// The order of the rows is free, since classes are found by name, but the order inside each member
// list is part of the expectation. When a plugin class gains, loses or moves a member, its row
// must change in the same way.
const std::vector<ClassShape> kClasses = {
    {"ConnectionRequest", nullptr, {}, {"Refuse", "Address() as String", "DDPAddress() as DDPAddress"}, {}},
    {"TavrelStream",
     nullptr,
     {{"BOF", "Boolean", kReadOnly, false, -1},
      {"EOF", "Boolean", kReadOnly, false, -1},
      {"Size", "Integer", kReadWrite, false, -1},
      {"Position", "Integer", kReadWrite, false, -1},
      {"LittleEndian", "Boolean", kReadWrite, true, -1}},
     {"ReadByte() as Integer",
      "ReadUnsignedByte() as Integer",
      "ReadShort() as Integer",
      "ReadUnsignedShort() as Integer",
      "ReadLong() as Integer",
      "ReadSingle() as Single",
      "ReadDouble() as Double",
      "ReadSubstream(length as Integer) as TavrelStream",
      "ReadString(length as Integer) as String",
      "ReadCString() as String",
      "ReadPString() as String",
      "WriteByte(value as Integer)",
      "WriteUnsignedByte(value as Integer)",
      "WriteShort(value as Integer)",
      "WriteUnsignedShort(value as Integer)",
      "WriteLong(value as Integer)",
      "WriteSingle(value as Single)",
      "WriteDouble(value as Double)",
      "WriteSubstream(stream as TavrelStream)",
      "WriteString(value as String)",
      "WriteCString(value as String)",
      "WritePString(value as String)"},
     {}},
    {"TCPEndpoint",
     "Object",
     {{"Address", "String", kReadWrite, false, -1},
      {"Port", "Integer", kReadWrite, false, -1},
      {"LocalAddress", "String", kReadWrite, false, -1},
      {"LocalPort", "Integer", kReadWrite, true, -1},
      {"RemoteAddress", "String", kReadOnly, false, -1},
      {"Lookahead", "String", kReadOnly, false, -1},
      {"LastErrorCode", "Integer", kReadOnly, true, -1},
      {"Connected", "Boolean", kReadWrite, false, -1},
      {"UseOrderlyRelease", "Boolean", kReadWrite, true, -1},
      {"UseLocalAddress", "Boolean", kReadWrite, true, -1},
      {"InputBufferCapacity", "Integer", kReadWrite, false, 0},
      {"InputBufferSize", "Integer", kReadOnly, false, 1},
      {"InputBufferAvailable", "Integer", kReadOnly, false, 2},
      {"OutputBufferCapacity", "Integer", kReadWrite, false, 3},
      {"OutputBufferSize", "Integer", kReadOnly, false, 4},
      {"OutputBufferAvailable", "Integer", kReadOnly, false, 5}},
     {"Open() as Boolean", "Connect() as Boolean", "Accept(req as ConnectionRequest) as Boolean", "Close", "Disconnect",
      "Write(data as String)", "Read(count as Integer) as String", "ReadAll() as String",
      "WriteStream(stream as TavrelStream)", "ReadStream(count as Integer) as TavrelStream",
      "ReadAllStream() as TavrelStream"},
     {"Open", "Close", "Connected", "DataAvailable", "SendComplete", "Error(errCode as Integer)", "Disconnected"}},
    {"TCPListener",
     nullptr,
     {{"Port", "Integer", kReadWrite, true, -1},
      {"LocalAddress", "String", kReadWrite, false, -1},
      {"Listening", "Boolean", kReadWrite, false, 1},
      {"UseLocalAddress", "Boolean", kReadWrite, true, -1},
      {"LastErrorCode", "Integer", kReadWrite, true, -1}},
     {"Listen as Boolean", "Listen(port as Integer) as Boolean", "Stop"},
     {"Open", "Close", "NewConnection(req as ConnectionRequest)", "Error(errCode as Integer)", "Bound"}},
    {"Datagram",
     nullptr,
     {{"Length", "Integer", kReadOnly, false, 0}, {"Data", "String", kReadWrite, false, 0}},
     {},
     {}},
    {"UDPDatagram",
     "Datagram",
     {{"Address", "String", kReadWrite, false, 0}, {"Port", "Integer", kReadWrite, false, 0}},
     {},
     {}},
    {"DDPDatagram",
     "Datagram",
     {{"AddressDDP", "DDPAddress", kReadWrite, false, 0}, {"AddressNBP", "NBPAddress", kReadWrite, false, 0}},
     {},
     {}},
    {"UDPEndpoint",
     nullptr,
     {{"LocalPort", "Integer", kReadWrite, true, -1},
      {"LocalAddress", "String", kReadWrite, false, -1},
      {"Bound", "Boolean", kReadWrite, false, -1},
      {"PendingData", "Boolean", kReadOnly, false, -1},
      {"MulticastTTL", "Integer", kReadWrite, false, -1},
      {"MulticastLoopback", "Boolean", kReadWrite, false, -1},
      {"UseLocalAddress", "Boolean", kReadWrite, true, -1},
      {"LastErrorCode", "Integer", kReadWrite, true, -1},
      {"DontRoute", "Boolean", kReadWrite, false, 1}},
     {"Open() as Boolean", "Open(inPort as Integer) as Boolean", "Close", "Write(inDatagram as Datagram)",
      "JoinMulticastGroup(group as String) as Boolean", "LeaveMulticastGroup(group as String)"},
     {"Open", "Close", "DatagramReceived(data as UDPDatagram)", "Error(errCode as Integer)", "Bound"}},
    {"ICMPPing",
     nullptr,
     {{"Timeout", "Integer", kReadWrite, true, -1},
      {"Count", "Integer", kReadWrite, true, -1},
      {"Interval", "Integer", kReadWrite, true, -1},
      {"Target", "String", kReadWrite, false, -1},
      {"LastErrorCode", "Integer", kReadWrite, true, -1}},
     {"Start()", "Stop()"},
     {"Open", "Close", "Sent(id as Integer)", "Successful(id as Integer, time as Integer)", "Failed(id as Integer)",
      "Error(errCode as Integer)", "Complete"}},
    {"DDPAddress",
     nullptr,
     {{"Network", "Integer", kReadWrite, false, -1},
      {"Node", "Integer", kReadWrite, false, -1},
      {"Socket", "Integer", kReadWrite, false, -1}},
     {},
     {}},
    {"NBPAddress",
     nullptr,
     {{"Address", "String", kReadWrite, false, -1},
      {"Name", "String", kReadWrite, false, -1},
      {"Type", "String", kReadWrite, false, -1},
      {"Zone", "String", kReadWrite, false, -1}},
     {},
     {}},
    {"DDPNBPAddress",
     nullptr,
     {{"Address", "String", kReadWrite, false, -1},
      {"Name", "String", kReadWrite, false, -1},
      {"Type", "String", kReadWrite, false, -1},
      {"Zone", "String", kReadWrite, false, -1},
      {"Network", "Integer", kReadWrite, false, -1},
      {"Node", "Integer", kReadWrite, false, -1},
      {"Socket", "Integer", kReadWrite, false, -1}},
     {},
     {}},
    {"ADSPEndpoint",
     nullptr,
     {{"NBPAddress", "NBPAddress", kReadWrite, false, -1},
      {"DDPAddress", "DDPAddress", kReadWrite, false, -1},
      {"LocalAddress", "DDPAddress", kReadOnly, false, -1},
      {"RemoteAddress", "DDPAddress", kReadOnly, false, -1},
      {"Lookahead", "String", kReadOnly, false, -1},
      {"UseOrderlyRelease", "Boolean", kReadWrite, true, -1},
      {"InputBufferCapacity", "Integer", kReadWrite, false, 0},
      {"InputBufferSize", "Integer", kReadOnly, false, 1},
      {"InputBufferAvailable", "Integer", kReadOnly, false, 2},
      {"OutputBufferCapacity", "Integer", kReadWrite, false, 3},
      {"OutputBufferSize", "Integer", kReadOnly, false, 4},
      {"OutputBufferAvailable", "Integer", kReadOnly, false, 5},
      {"LastErrorCode", "Integer", kReadWrite, true, -1}},
     {"Connect() as Boolean", "Accept(inReq as ConnectionRequest) as Boolean", "Disconnect", "Close",
      "Read(count as Integer) as String", "ReadAll() as String", "Write(message as String)",
      "Read(count as Integer) as TavrelStream", "ReadAll() as TavrelStream", "WriteStream(stream as TavrelStream)"},
     {"Open", "Close", "Connected", "Disconnected", "DataAvailable", "Error(errCode as Integer)", "SendComplete"}},
    {"ADSPListener",
     nullptr,
     {{"LastErrorCode", "Integer", kReadWrite, true, -1}, {"LocalAddress", "DDPAddress", kReadOnly, false, -1}},
     {"Listen(address as DDPAddress) as Boolean", "Listen(address as NBPAddress) as Boolean",
      "Listen(address as DDPNBPAddress) as Boolean", "Stop"},
     {"Open", "Close", "NewConnection(req as ConnectionRequest)", "Error(errCode as Integer)", "Bound"}},
    {"DDPEndpoint",
     nullptr,
     {{"LocalAddress", "DDPAddress", kReadOnly, false, -1},
      {"LastErrorCode", "Integer", kReadWrite, true, -1},
      {"Bound", "Boolean", kReadWrite, false, -1}},
     {"Open(address as DDPAddress) as Boolean", "Open(address as NBPAddress) as Boolean",
      "Open(address as DDPNBPAddress) as Boolean", "Close", "Send(inDatagram as Datagram)"},
     {"Open", "Close", "DatagramReceived(data as DDPDatagram)", "Error(errCode as Integer)", "Bound"}},
    {"AppleTalkBrowser",
     nullptr,
     {{"LocalZone", "String", kReadOnly, false, -1, "Zones"},
      {"ZoneCount", "Integer", kReadOnly, false, -1, "Zones"},
      {"AddressQuery", "String", kReadWrite, false, -1, "Addresses"},
      {"AddressCount", "Integer", kReadOnly, false, -1, "Addresses"},
      {"ResponseCount", "Integer", kReadWrite, true, -1, "Addresses"},
      {"Timeout", "Integer", kReadWrite, true, -1, "Addresses"},
      {"LastErrorCode", "Integer", kReadWrite, true, -1}},
     {"StartSearch", "Address(index as Integer) as DDPNBPAddress", "Zone(index as Integer) as String"},
     {"Open", "Close", "QueryComplete", "Error(errCode as Integer)"}},
    {"AppleTalkInfo",
     nullptr,
     {{"LocalAddress", "DDPAddress", kReadOnly, false, 0},
      {"RouterAddress", "DDPAddress", kReadOnly, false, 1},
      {"CableRange", "Integer", kReadOnly, false, -1},
      {"IsExtended", "Boolean", kReadOnly, false, 0},
      {"HasRouter", "Boolean", kReadOnly, false, 1},
      {"OneZone", "Boolean", kReadOnly, false, 2}},
     {},
     {}},
    {"NetworkInterface",
     nullptr,
     {{"IPAddress", "String", kReadOnly, false, 0},
      {"IPNetmask", "String", kReadOnly, false, 1},
      {"IPBroadcastAddress", "String", kReadOnly, false, 2},
      {"IPGatewayAddress", "String", kReadOnly, false, 3},
      {"IPPrimaryDNS", "String", kReadOnly, false, 4},
      {"IPSecondaryDNS", "String", kReadOnly, false, 5}},
     {},
     {}},
    {"SecureTCPEndpoint",
     "TCPEndpoint",
     {{"ServerName", "String", kReadWrite, false, 0},
      {"VerifyPeer", "Boolean", kReadWrite, false, -1},
      {"TrustedCertificates", "String", kReadWrite, false, 1},
      {"Certificate", "String", kReadWrite, false, 2},
      {"PrivateKey", "String", kReadWrite, false, -1},
      {"Protocol", "String", kReadOnly, false, 0},
      {"PeerCertificate", "String", kReadOnly, false, 1},
      {"CloseNotified", "Boolean", kReadOnly, false, -1}},
     {},
     {}},
};

// Classes whose instances hold no field of their own.
const std::vector<std::string> kWithoutData = {"DDPAddress", "NBPAddress", "AppleTalkInfo"};

// Scans the registrations from the front and returns the first match, or null if the class was not
// registered. The pointer refers to the entry in the host's list rather than to a copy, so it is
// for use only while the host and that list stay as they are.
const Registration* FindClass(const Host& host, const std::string& name) {
    for (const Registration& r : host.Registrations()) {
        // The kind is tested along with the name, so a registration of another kind that happens
        // to have the same name is passed over.
        if (r.kind == Registration::Kind::Class && r.name == name) return &r;
    }
    return nullptr;
}

}  // namespace

// Every class is registered with exactly its members, in their order, with
// the declarations scripts see.
TEST(ClassMembers, AreRegisteredAsDeclared) {
    Host host;
    // The entry point has to run before any lookup, because the loop below reads what it
    // registered.
    host.LoadEntry(&REALPluginMain);
    for (const ClassShape& shape : kClasses) {
        // Adds the class name to every failure in this round of the loop; without it a mismatch
        // would not say which row it came from.
        SCOPED_TRACE(shape.name);
        const Registration* r = FindClass(host, shape.name);
        // An assertion that ends the test, because the lines below dereference the pointer. Rows
        // after a missing class are therefore not compared in that run.
        ASSERT_NE(r, nullptr);
        if (shape.superName) {
            // A missing superclass fails here too, since an optional without a value never equals
            // a string.
            EXPECT_EQ(r->superName, std::string(shape.superName));
        } else {
            // Asks for no value at all; an empty superclass name would not pass.
            EXPECT_FALSE(r->superName.has_value());
        }
        // Classes in the list are simply excused from the size check; nothing here demands that
        // their size be zero.
        if (std::find(kWithoutData.begin(), kWithoutData.end(), shape.name) == kWithoutData.end()) {
            // Only a nonzero size is required, so fields can be added to a class's data without
            // touching this test.
            EXPECT_GT(r->dataSize, 0u);
        }
        // Comparing whole vectors covers count, order and text at once, and a class with an empty
        // list must register no methods.
        EXPECT_EQ(r->methods, shape.methods);
        EXPECT_EQ(r->events, shape.events);
        // Must stop the test on a mismatch: the loop runs to the table's count and uses the same
        // index on the host's list, so a shorter list there would be read past its end.
        ASSERT_EQ(r->properties.size(), shape.properties.size());
        for (size_t i = 0; i < shape.properties.size(); ++i) {
            const Property& want = shape.properties[i];
            // Properties are paired by position, not by name. If the plugin swapped Port and
            // LocalAddress of TCPListener, both positions would fail.
            const PropertyInfo& got = r->properties[i];
            // Nests inside the class trace, so a failure shows both the class and the property.
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.type, want.type);
            if (want.group) {
                // A property with no group fails here as well. LocalZone, for example, must report
                // "Zones".
                EXPECT_EQ(got.group, std::string(want.group));
            } else {
                // A row without a group demands that none was registered, so LastErrorCode of
                // AppleTalkBrowser must stay outside both groups.
                EXPECT_FALSE(got.group.has_value());
            }
            EXPECT_TRUE(got.readable);
            // Works in both directions: a read-only property that became writable fails just as a
            // read-write one that lost its setter does.
            EXPECT_EQ(got.writable, want.access == kReadWrite);
            EXPECT_EQ(got.direct, want.direct);
            // The guard comes before the cast because -1 turned into an unsigned value would be a
            // huge number that gets compared. InputBufferSize with selector 1 must have parameter
            // 1, while BOF with -1 is not checked.
            if (want.selector >= 0) { EXPECT_EQ(got.param, static_cast<uintptr_t>(want.selector)); }
        }
    }
}
