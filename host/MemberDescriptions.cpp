/*
 * Supplies the description text for each plugin member that has one, and lists the registered
 * members that have none. The texts sit in one constant table keyed by scope, role and member, and
 * a lookup walks it from the top, comparing all three exactly. The completeness check walks the
 * registrations, puts every global method, property, class method and event through that same
 * lookup, and collects a readable line for each miss. A member therefore counts as described only
 * if a lookup with its registered spelling would find it. Nothing here changes after start-up, so
 * there is no order of calls to keep.
 */
#include "MemberDescriptions.h"

namespace tavrel::host {
namespace {

// One row of the table: the first three fields together are the key, the last is the answer. Rows
// are filled by position, so the order of these fields is fixed by every row below; swapping two
// of the string fields would still compile and make lookups fail. No pointer may be null, because
// the lookup compares scope and member as C strings.
struct Description {
    // The class a member is registered under, or the empty string for a global method. Inheritance
    // plays no part: `Data` is listed under Datagram only, so asking for it under UDPDatagram
    // finds nothing. A caller holding a derived class has to ask with the class that declares the
    // member.
    const char* scope;
    // Part of the key because one name can serve two roles in a class. TCPEndpoint has a method
    // `Close` and an event `Close` with the very same member text, and only the role tells their
    // rows apart.
    MemberRole role;
    // A bare name for a property, but the whole declaration for a method or event, parameter names
    // and result type included. That is what separates overloads: `Read(count as Integer) as
    // String` and `Read(count as Integer) as TavrelStream` in ADSPEndpoint differ in nothing but
    // the result.
    const char* member;
    // What a script's author reads: member names stand in backticks and error codes in the form
    // Error(-4). The lookup hands out this pointer itself, so it has to point at text that lasts
    // as long as the process, as a string literal does.
    const char* text;
};

// Short names for the roles keep a table row to one line where its text allows. They live in the
// unnamed namespace, so they can't clash with the same letters in another source file.
constexpr MemberRole P = MemberRole::Property;
// Used for global methods as well as class methods; the scope field makes the difference.
constexpr MemberRole M = MemberRole::Method;
// Marks what the plugin raises to the script, as opposed to what the script calls.
constexpr MemberRole E = MemberRole::Event;

// The AppleTalk classes are registered so that scripts naming them load;
// every member answers its type's default and nothing is ever raised.
constexpr const char* kInertNil = "Inert on this platform: reads nil; a value set is ignored.";
// The ReadOnly texts leave out the words about setting a value. They belong to properties a script
// can't assign, such as ADSPEndpoint's RemoteAddress. Nothing here compares the choice with the
// property's registration, so a property that gains or loses its setter needs its row changed by
// hand.
constexpr const char* kInertNilReadOnly = "Inert on this platform: reads nil.";
// For String properties, which read as the empty string rather than nil: the parts of the name
// addresses and the browser's AddressQuery.
constexpr const char* kInertEmpty = "Inert on this platform: reads empty; a value set is ignored.";
// For String properties without a setter, such as ADSPEndpoint's Lookahead.
constexpr const char* kInertEmptyReadOnly = "Inert on this platform: reads empty.";
// For Integer properties that accept a value and drop it. ADSPEndpoint's two buffer capacities use
// it, so a script that sets one and reads it back still gets 0.
constexpr const char* kInertZero = "Inert on this platform: reads 0; a value set is ignored.";
// For counts and sizes that the script can only read, such as the browser's ZoneCount.
constexpr const char* kInertZeroReadOnly = "Inert on this platform: reads 0.";
// For a Boolean that can be set without effect: DDPEndpoint's Bound reads false even after a
// script sets it to true.
constexpr const char* kInertFalse = "Inert on this platform: reads false; a value set is ignored.";
// For the yes-or-no answers of AppleTalkInfo, which have no setter.
constexpr const char* kInertFalseReadOnly = "Inert on this platform: reads false.";
// The inert properties that do hold a value. A script that sets AppleTalkBrowser's Timeout to 500
// reads 500 back, whereas one described by kInertZero would still read 0. Use this text only for a
// property with real storage behind it.
constexpr const char* kInertField =
    "Keeps whatever the script assigns (0 or false at first); the plugin never sets it.";
// The four texts for inert methods are chosen by result: this one for Boolean, kInertEmptyResult
// for String, kInertNilResult for an object, and kInertNothing when there is no result. For the
// Connect, Accept, Listen and Open methods that use it, false reads to the script as an ordinary
// failure, but no Error event follows.
constexpr const char* kInertFalseResult = "Inert on this platform: does nothing and answers false.";
// For methods without a result, so the text promises no answer.
constexpr const char* kInertNothing = "Inert on this platform: does nothing.";
// For methods that return a String; a script can't tell this answer from a read that found no
// data.
constexpr const char* kInertEmptyResult = "Inert on this platform: does nothing and answers the empty string.";
// For methods that return an object. A script has to test for nil before using the result, as with
// the TavrelStream forms of ADSPEndpoint's Read and ReadAll.
constexpr const char* kInertNilResult = "Inert on this platform: does nothing and answers nil.";
// Not limited to the AppleTalk classes: UDPEndpoint's Bound and ICMPPing's Open and Close use it
// too. The wording therefore has to stay true of working classes whose declared event simply
// doesn't fire.
constexpr const char* kNeverRaised = "Declared only: never raised on this platform.";
// Shared by the Open events of TCPEndpoint, TCPListener and UDPEndpoint. The timing matters to a
// script: the handler runs before the script has the new object from `New`, so it can't rely on a
// variable that is to receive it.
constexpr const char* kRaisedByConstructor = "Raised at once by the constructor, before `New` returns.";
// The counterpart for the Close events of the same three classes. It concerns the object's end,
// not the `Close` method, which has a row of its own where the class has one.
constexpr const char* kRaisedByDestructor = "Raised at once by the destructor, when the object goes.";

// Rows are grouped by class for the reader only; the search depends on no sorting, so a new row
// can go anywhere. Keys should be distinct, since the first match wins and a later row with the
// same key would never be reached. When a declaration changes in the plugin, its member text here
// must change with it, character for character, or the lookup misses. The texts state exact
// behaviour, such as defaults, limits and error codes, so they have to follow the plugin's
// behaviour as well.
const Description kDescriptions[] = {
    // Global methods.
    {"", M, "TSErrorToString(errCode as Integer) as String",
     "The message of an error code (see Error codes); \"Unknown error.\" for a code the table lacks."},
    {"", M, "GetUDPDatagramPoolSize() as Integer",
     "The configured size of the pool of ready-made `UDPDatagram` objects for received datagrams (0 by default: "
     "each one is made when it arrives)."},
    {"", M, "SetUDPDatagramPoolSize(poolSize as Integer)",
     "Sets that size, at most 1024: growing makes the objects at once, shrinking releases them, 0 or less empties "
     "the pool."},
    {"", M, "GetDDPDatagramPoolSize() as Integer", "Always 0: there is no DDP datagram pool on this platform."},
    {"", M, "SetDDPDatagramPoolSize(poolSize as Integer)",
     "Resizes the UDP datagram pool, exactly as `SetUDPDatagramPoolSize` does."},
    {"", M, "DNSAddressToName(address as String) as String",
     "The host name registered for a dotted IPv4 address, looked up while the script waits; empty when there is "
     "none (no event, no error code)."},
    {"", M, "DNSNameToAddress(name as String) as String",
     "The dotted IPv4 address of a name (the first one listed; an IPv4 address comes back in dotted form without a "
     "lookup), looked up while the script waits; empty when the name does not resolve, an IPv6 literal included."},
    {"", M, "TSPoll",
     "Raises the oldest queued event (at most one per call), then receives on every UDP endpoint, runs every pinger "
     "and refills the datagram pool; returns at once inside a handler."},

    // ConnectionRequest: valid inside the NewConnection handler that brought it.
    {"ConnectionRequest", M, "Refuse",
     "Closes the incoming connection; a later `Accept` of this request fails with Error(-4)."},
    {"ConnectionRequest", M, "Address() as String",
     "The peer's dotted IPv4 address; 0.0.0.0 once the request went back to its listener."},
    {"ConnectionRequest", M, "DDPAddress() as DDPAddress", "Always nil (AppleTalk is inert here)."},

    // AppleTalk addresses.
    {"DDPAddress", P, "Network", kInertZero},
    {"DDPAddress", P, "Node", kInertZero},
    {"DDPAddress", P, "Socket", kInertZero},
    {"NBPAddress", P, "Address", kInertEmpty},
    {"NBPAddress", P, "Name", kInertEmpty},
    {"NBPAddress", P, "Type", kInertEmpty},
    {"NBPAddress", P, "Zone", kInertEmpty},
    {"DDPNBPAddress", P, "Address", kInertEmpty},
    {"DDPNBPAddress", P, "Name", kInertEmpty},
    {"DDPNBPAddress", P, "Type", kInertEmpty},
    {"DDPNBPAddress", P, "Zone", kInertEmpty},
    {"DDPNBPAddress", P, "Network", kInertZero},
    {"DDPNBPAddress", P, "Node", kInertZero},
    {"DDPNBPAddress", P, "Socket", kInertZero},

    // TavrelStream.
    {"TavrelStream", P, "BOF", "True when `Position` is 0."},
    {"TavrelStream", P, "EOF", "True when `Position` equals `Size`: nothing is left to read."},
    {"TavrelStream", P, "Size",
     "The number of bytes held. Setting 0 empties the stream; another size keeps the first bytes (or adds bytes of "
     "no set value) and moves `Position` to 0; a negative size is ignored."},
    {"TavrelStream", P, "Position",
     "Where the next read or write happens, 0 to `Size`; a value outside raises `OutOfBoundsException` (on a host "
     "above version 3.5) and the position stays. Reads -1 on a stream without storage (an empty `ReadSubstream`)."},
    {"TavrelStream", P, "LittleEndian",
     "Byte order of the 16- and 32-bit integers: false (the default) is big-endian, network order. Single and "
     "Double ignore it."},
    {"TavrelStream", M, "ReadByte() as Integer", "The next byte, sign-extended (-128 to 127); 0 when none is left."},
    {"TavrelStream", M, "ReadUnsignedByte() as Integer", "The next byte (0 to 255); 0 when none is left."},
    {"TavrelStream", M, "ReadShort() as Integer",
     "The next 16-bit integer in the `LittleEndian` order, sign-extended; 0, and `Position` stays, when fewer than "
     "2 bytes are left."},
    {"TavrelStream", M, "ReadUnsignedShort() as Integer",
     "The next 16-bit integer in the `LittleEndian` order (0 to 65535); 0, and `Position` stays, when fewer than 2 "
     "bytes are left."},
    {"TavrelStream", M, "ReadLong() as Integer",
     "The next 32-bit integer in the `LittleEndian` order; 0, and `Position` stays, when fewer than 4 bytes are "
     "left."},
    {"TavrelStream", M, "ReadSingle() as Single",
     "The next binary32, always little-endian; 0.0, and `Position` stays, when fewer than 4 bytes are left."},
    {"TavrelStream", M, "ReadDouble() as Double",
     "The next binary64, always little-endian; 0.0, and `Position` stays, when fewer than 8 bytes are left."},
    {"TavrelStream", M, "ReadSubstream(length as Integer) as TavrelStream",
     "A new stream (position 0, big-endian) holding a copy of the next `length` bytes, or of all that is left when "
     "fewer are (or `length` is negative); `Position` does not move. Nothing to copy gives a stream without storage."},
    {"TavrelStream", M, "ReadString(length as Integer) as String",
     "The next `length` bytes, zero bytes included; `Position` does not move. Empty when fewer than `length` bytes "
     "are left."},
    {"TavrelStream", M, "ReadCString() as String",
     "The bytes before the next zero byte, which is consumed too; empty, and `Position` stays, when no zero byte "
     "follows."},
    {"TavrelStream", M, "ReadPString() as String",
     "A length byte L, then the L bytes after it; empty, and `Position` stays, when fewer than L bytes follow."},
    {"TavrelStream", M, "WriteByte(value as Integer)", "Writes the low 8 bits of the value."},
    {"TavrelStream", M, "WriteUnsignedByte(value as Integer)", "Writes the low 8 bits, as `WriteByte` does."},
    {"TavrelStream", M, "WriteShort(value as Integer)", "Writes the low 16 bits in the `LittleEndian` order."},
    {"TavrelStream", M, "WriteUnsignedShort(value as Integer)",
     "Writes the low 16 bits in the `LittleEndian` order, as `WriteShort` does."},
    {"TavrelStream", M, "WriteLong(value as Integer)", "Writes the 32 bits in the `LittleEndian` order."},
    {"TavrelStream", M, "WriteSingle(value as Single)", "Writes a binary32, always little-endian."},
    {"TavrelStream", M, "WriteDouble(value as Double)", "Writes a binary64, always little-endian."},
    {"TavrelStream", M, "WriteSubstream(stream as TavrelStream)",
     "Writes every byte of another stream, whatever its position; nil writes nothing."},
    {"TavrelStream", M, "WriteString(value as String)",
     "Writes the string's bytes, zero bytes included, with no length and no terminator."},
    {"TavrelStream", M, "WriteCString(value as String)",
     "Writes the bytes before the string's first zero byte, then one zero byte."},
    {"TavrelStream", M, "WritePString(value as String)",
     "Writes a length byte, then the bytes: a string longer than 255 bytes keeps only its first 255."},

    // Datagrams.
    {"Datagram", P, "Length", "The number of bytes of `Data`."},
    {"Datagram", P, "Data", "The payload, byte for byte; setting it replaces the payload (nil empties it)."},
    {"UDPDatagram", P, "Address",
     "The sender of a received datagram; the destination (dotted IPv4 address or host name) of one given to "
     "`Write`. 0.0.0.0 when never set."},
    {"UDPDatagram", P, "Port",
     "The sender's port of a received datagram; the destination port for `Write`. Keeps the low 16 bits of what is "
     "set."},
    {"DDPDatagram", P, "AddressDDP",
     "An AppleTalk address, stored and returned (nothing sends it here); setting it clears `AddressNBP`."},
    {"DDPDatagram", P, "AddressNBP",
     "An AppleTalk name address, stored and returned (nothing sends it here); setting it clears `AddressDDP`."},

    // TCPEndpoint.
    {"TCPEndpoint", P, "Address",
     "Host name or dotted IPv4 address that `Connect` connects to; a name is looked up by `Connect` while the "
     "script waits."},
    {"TCPEndpoint", P, "Port", "Remote port that `Connect` connects to; 0 makes it fail with Error(-3154)."},
    {"TCPEndpoint", P, "LocalAddress",
     "When set, the dotted IPv4 address `Connect` binds to first (no name lookup); ignored while the endpoint holds "
     "an accepted connection."},
    {"TCPEndpoint", P, "LocalPort", "The local port of that bind (0: the system picks one)."},
    {"TCPEndpoint", P, "RemoteAddress",
     "The peer's dotted address on a connection taken with `Accept`; empty for one made with `Connect`, and once "
     "the connection's Disconnected was raised."},
    {"TCPEndpoint", P, "Lookahead",
     "A copy of every received byte not read yet, consuming nothing; empty when none. Also after the connection "
     "ended."},
    {"TCPEndpoint", P, "LastErrorCode",
     "The code of the last error reported (0 until the first); a later success leaves it."},
    {"TCPEndpoint", P, "Connected",
     "True once the connection is established, until it ends. Setting true connects as `Connect` does when not "
     "connected; false closes as `Close` does."},
    {"TCPEndpoint", P, "UseOrderlyRelease",
     "Stored and shown only (default true): a close always shuts both directions down at once."},
    {"TCPEndpoint", P, "UseLocalAddress",
     "Stored and shown only (default false): `Connect` binds whenever `LocalAddress` is set."},
    {"TCPEndpoint", P, "InputBufferCapacity",
     "Received bytes held at most (16384 at first). While it is full the rest waits in the system, with no "
     "DataAvailable, until the script reads or raises it; set below the bytes held, it drops the newest."},
    {"TCPEndpoint", P, "InputBufferSize", "Received bytes waiting to be read."},
    {"TCPEndpoint", P, "InputBufferAvailable", "Free room in the input buffer: capacity minus size."},
    {"TCPEndpoint", P, "OutputBufferCapacity",
     "Room of the output buffer (16384 at first); `Write` grows it to fit whatever it is given. Set below the bytes "
     "held, it drops the newest unsent bytes."},
    {"TCPEndpoint", P, "OutputBufferSize", "Written bytes not yet handed to the system; SendComplete comes at 0."},
    {"TCPEndpoint", P, "OutputBufferAvailable", "Free room in the output buffer: capacity minus size."},
    {"TCPEndpoint", M, "Open() as Boolean", "The same as `Connect` (a server listens with `TCPListener`)."},
    {"TCPEndpoint", M, "Connect() as Boolean",
     "Connects to `Address`:`Port`, closing a current connection first. True when the connection is made or under "
     "way, with Connected or Error to follow; false with Error(-3154) for no address or port, Error(-3150) for a "
     "name that does not resolve or an IPv6 literal."},
    {"TCPEndpoint", M, "Accept(req as ConnectionRequest) as Boolean",
     "Takes over the connection of a request, in its NewConnection handler, closing a current connection first; "
     "Connected follows. False with Error(-4) for nil or a request already accepted, refused or returned."},
    {"TCPEndpoint", M, "Close",
     "Closes the connection: the endpoint's queued events are dropped, unsent bytes stay in the output buffer, and "
     "Disconnected is raised before it returns when it was connected."},
    {"TCPEndpoint", M, "Disconnect", "The same as `Close`."},
    {"TCPEndpoint", M, "Write(data as String)",
     "Queues the bytes in the output buffer and sends what the system takes; SendComplete once all is handed over. "
     "Dropped, with no error, when not connected (before the connection is made, after a close)."},
    {"TCPEndpoint", M, "Read(count as Integer) as String",
     "Up to `count` received bytes, consumed (a negative count: all); empty when none are held, and always once the "
     "connection ended: use `ReadAll` then."},
    {"TCPEndpoint", M, "ReadAll() as String",
     "Every received byte held, consumed; empty when none. Works also after the connection ended, in Disconnected."},
    {"TCPEndpoint", M, "WriteStream(stream as TavrelStream)",
     "Writes every byte of the stream, whatever its position, as `Write` does."},
    {"TCPEndpoint", M, "ReadStream(count as Integer) as TavrelStream",
     "Up to `count` received bytes, consumed, as a new stream at position 0 (big-endian); nil when none are held "
     "or when not connected."},
    {"TCPEndpoint", M, "ReadAllStream() as TavrelStream",
     "Every received byte held, consumed, as a new stream; nil when none are held or when not connected (unlike "
     "`ReadAll`)."},
    {"TCPEndpoint", E, "Open", kRaisedByConstructor},
    {"TCPEndpoint", E, "Close", kRaisedByDestructor},
    {"TCPEndpoint", E, "Connected", "The connection of `Connect` or `Accept` is established."},
    {"TCPEndpoint", E, "DataAvailable",
     "Bytes were added to the input buffer. One is queued at a time, so read all there is; none comes for bytes "
     "that arrive with the peer's close."},
    {"TCPEndpoint", E, "SendComplete", "The output buffer became empty: every byte written was handed to the system."},
    {"TCPEndpoint", E, "Error(errCode as Integer)",
     "An operation failed (see Error codes); `LastErrorCode` holds the code in the handler."},
    {"TCPEndpoint", E, "Disconnected",
     "The connection ended: queued when the peer closed or reset it (the endpoint's other queued events are "
     "dropped), raised at once by `Close` or the destructor. `ReadAll` here collects the last bytes."},

    // TCPListener.
    {"TCPListener", P, "Port", "The port `Listen` uses (0: the system picks one); after a listen, the port bound."},
    {"TCPListener", P, "LocalAddress",
     "The address `Listen` binds when `UseLocalAddress` is true (dotted: a name gives Error(-3150)); else every local "
     "address is bound. Ignored while listening."},
    {"TCPListener", P, "Listening", "True while listening. Setting true listens on `Port`; false stops."},
    {"TCPListener", P, "UseLocalAddress",
     "True: `Listen` binds `LocalAddress` alone, when it is set; false (the default): every local address."},
    {"TCPListener", P, "LastErrorCode", "The code of the last error reported (0 until the first); writable."},
    {"TCPListener", M, "Listen as Boolean",
     "Listens on `Port`, stopping a current listen first; Bound is raised before it returns. False with an Error "
     "queued when the port cannot be had (-3247 when it is in use)."},
    {"TCPListener", M, "Listen(port as Integer) as Boolean",
     "Listens on the given port as `Listen` does; `Port` then shows the port bound."},
    {"TCPListener", M, "Stop",
     "Stops listening. A NewConnection already queued is still raised, and its request can still be accepted."},
    {"TCPListener", E, "Open", kRaisedByConstructor},
    {"TCPListener", E, "Close", kRaisedByDestructor},
    {"TCPListener", E, "NewConnection(req as ConnectionRequest)",
     "A connection arrived: `Accept` it into a `TCPEndpoint`, or `Refuse` it, in this handler. A request left alone "
     "is closed when the handler returns."},
    {"TCPListener", E, "Error(errCode as Integer)",
     "Listening failed (see Error codes); the code is in `LastErrorCode`."},
    {"TCPListener", E, "Bound", "Raised at once by a `Listen` that succeeded, before it returns."},

    // UDPEndpoint.
    {"UDPEndpoint", P, "LocalPort",
     "The port `Open` binds (0 at first: the system picks one, and `LocalPort` still reads 0)."},
    {"UDPEndpoint", P, "LocalAddress",
     "The address `Open` binds when `UseLocalAddress` is true (a dotted IPv4 address); ignored while bound."},
    {"UDPEndpoint", P, "Bound", "True while the socket is bound. Setting true opens as `Open` does; false closes."},
    {"UDPEndpoint", P, "PendingData", "True while sends that would have blocked wait to be tried again."},
    {"UDPEndpoint", P, "MulticastTTL",
     "Time-to-live of multicast sent (0 without a socket); setting it applies to the current socket only."},
    {"UDPEndpoint", P, "MulticastLoopback",
     "Whether multicast sent comes back to this host (false without a socket); setting it applies to the current "
     "socket only, and a failure raises Error."},
    {"UDPEndpoint", P, "UseLocalAddress",
     "True: `Open` binds `LocalAddress` alone (Error(-3150) when it is not an address); false: every local address."},
    {"UDPEndpoint", P, "LastErrorCode", "The code of the last error reported (0 until the first); writable."},
    {"UDPEndpoint", P, "DontRoute",
     "Sends bypass routing. Applied to the current socket when set: set before `Open` it raises Error and is not "
     "applied later."},
    {"UDPEndpoint", M, "Open() as Boolean",
     "Opens a socket bound to `LocalPort` (closing an open one first), broadcast allowed: on `LocalAddress` alone "
     "when `UseLocalAddress` is true, else on every local address. False with Error(-1) when it cannot be bound."},
    {"UDPEndpoint", M, "Open(inPort as Integer) as Boolean", "Sets `LocalPort`, then opens as `Open` does."},
    {"UDPEndpoint", M, "Close",
     "Closes the socket; deferred sends still queued are dropped, while datagrams already received are still "
     "raised."},
    {"UDPEndpoint", M, "Write(inDatagram as Datagram)",
     "Sends a `UDPDatagram`'s `Data` to its `Address` and `Port` at once; nothing when not bound or when `Data` or "
     "`Address` is empty. Error(-3150) for a name that does not resolve or an IPv6 literal."},
    {"UDPEndpoint", M, "JoinMulticastGroup(group as String) as Boolean",
     "Joins the multicast group of a dotted address on an open socket; false, with an Error, when that fails."},
    {"UDPEndpoint", M, "LeaveMulticastGroup(group as String)", "Leaves that group; a failure raises Error."},
    {"UDPEndpoint", E, "Open", kRaisedByConstructor},
    {"UDPEndpoint", E, "Close", kRaisedByDestructor},
    {"UDPEndpoint", E, "DatagramReceived(data as UDPDatagram)",
     "A datagram arrived, an empty one included (received during `TSPoll`, one event each); keep `data` to use it "
     "after the handler."},
    {"UDPEndpoint", E, "Error(errCode as Integer)",
     "An operation failed (see Error codes); the code is in `LastErrorCode`."},
    {"UDPEndpoint", E, "Bound", kNeverRaised},

    // ICMPPing.
    {"ICMPPing", P, "Timeout",
     "Milliseconds after which an unanswered request counts as failed (0 at first: at the first poll in a later "
     "millisecond than its send; below 0 counts as 0)."},
    {"ICMPPing", P, "Count",
     "Requests in a run (0 at first: `Start` sends nothing, and the next poll queues Complete; so does a Count "
     "below -1); -1 pings until `Stop`."},
    {"ICMPPing", P, "Interval", "Milliseconds between requests (0 at first: one per `TSPoll`; below 0 counts as 0)."},
    {"ICMPPing", P, "Target", "Host name or dotted IPv4 address to ping; read by `Start`."},
    {"ICMPPing", P, "LastErrorCode", "The code of the last error reported (0 until the first); writable."},
    {"ICMPPing", M, "Start()",
     "Starts a run against `Target` (a run in progress starts over); requests go out during `TSPoll`. Error(-3150) "
     "for a target that does not resolve, and the earlier target's address is forgotten: a run in progress then "
     "fails at its next request. Nothing when the socket could not be made."},
    {"ICMPPing", M, "Stop()", "Ends the run and drops the pinger's queued events; no Complete follows."},
    {"ICMPPing", E, "Open", kNeverRaised},
    {"ICMPPing", E, "Close", kNeverRaised},
    {"ICMPPing", E, "Sent(id as Integer)", "Request `id` (1 for a run's first) was sent."},
    {"ICMPPing", E, "Successful(id as Integer, time as Integer)",
     "Request `id` was answered after `time` milliseconds, measured to the poll that read the reply; a late reply "
     "comes after its Failed."},
    {"ICMPPing", E, "Failed(id as Integer)", "Request `id` had no answer within `Timeout`."},
    {"ICMPPing", E, "Error(errCode as Integer)",
     "The socket could not be made (at construction), the target did not resolve, or a send or receive failed; the "
     "last two end the run with Complete."},
    {"ICMPPing", E, "Complete",
     "The run ended: every request sent and the last one answered or failed, or a send or receive failed."},

    // ADSPEndpoint.
    {"ADSPEndpoint", P, "NBPAddress", kInertNil},
    {"ADSPEndpoint", P, "DDPAddress", kInertNil},
    {"ADSPEndpoint", P, "LocalAddress", kInertNilReadOnly},
    {"ADSPEndpoint", P, "RemoteAddress", kInertNilReadOnly},
    {"ADSPEndpoint", P, "Lookahead", kInertEmptyReadOnly},
    {"ADSPEndpoint", P, "UseOrderlyRelease", kInertField},
    {"ADSPEndpoint", P, "InputBufferCapacity", kInertZero},
    {"ADSPEndpoint", P, "InputBufferSize", kInertZeroReadOnly},
    {"ADSPEndpoint", P, "InputBufferAvailable", kInertZeroReadOnly},
    {"ADSPEndpoint", P, "OutputBufferCapacity", kInertZero},
    {"ADSPEndpoint", P, "OutputBufferSize", kInertZeroReadOnly},
    {"ADSPEndpoint", P, "OutputBufferAvailable", kInertZeroReadOnly},
    {"ADSPEndpoint", P, "LastErrorCode", kInertField},
    {"ADSPEndpoint", M, "Connect() as Boolean", kInertFalseResult},
    {"ADSPEndpoint", M, "Accept(inReq as ConnectionRequest) as Boolean", kInertFalseResult},
    {"ADSPEndpoint", M, "Disconnect", kInertNothing},
    {"ADSPEndpoint", M, "Close", kInertNothing},
    {"ADSPEndpoint", M, "Read(count as Integer) as String", kInertEmptyResult},
    {"ADSPEndpoint", M, "ReadAll() as String", kInertEmptyResult},
    {"ADSPEndpoint", M, "Write(message as String)", kInertNothing},
    {"ADSPEndpoint", M, "Read(count as Integer) as TavrelStream", kInertNilResult},
    {"ADSPEndpoint", M, "ReadAll() as TavrelStream", kInertNilResult},
    {"ADSPEndpoint", M, "WriteStream(stream as TavrelStream)", kInertNothing},
    {"ADSPEndpoint", E, "Open", kNeverRaised},
    {"ADSPEndpoint", E, "Close", kNeverRaised},
    {"ADSPEndpoint", E, "Connected", kNeverRaised},
    {"ADSPEndpoint", E, "Disconnected", kNeverRaised},
    {"ADSPEndpoint", E, "DataAvailable", kNeverRaised},
    {"ADSPEndpoint", E, "Error(errCode as Integer)", kNeverRaised},
    {"ADSPEndpoint", E, "SendComplete", kNeverRaised},

    // ADSPListener.
    {"ADSPListener", P, "LastErrorCode", kInertField},
    {"ADSPListener", P, "LocalAddress", kInertNilReadOnly},
    {"ADSPListener", M, "Listen(address as DDPAddress) as Boolean", kInertFalseResult},
    {"ADSPListener", M, "Listen(address as NBPAddress) as Boolean", kInertFalseResult},
    {"ADSPListener", M, "Listen(address as DDPNBPAddress) as Boolean", kInertFalseResult},
    {"ADSPListener", M, "Stop", kInertNothing},
    {"ADSPListener", E, "Open", kNeverRaised},
    {"ADSPListener", E, "Close", kNeverRaised},
    {"ADSPListener", E, "NewConnection(req as ConnectionRequest)", kNeverRaised},
    {"ADSPListener", E, "Error(errCode as Integer)", kNeverRaised},
    {"ADSPListener", E, "Bound", kNeverRaised},

    // DDPEndpoint.
    {"DDPEndpoint", P, "LocalAddress", kInertNilReadOnly},
    {"DDPEndpoint", P, "LastErrorCode", kInertField},
    {"DDPEndpoint", P, "Bound", kInertFalse},
    {"DDPEndpoint", M, "Open(address as DDPAddress) as Boolean", kInertFalseResult},
    {"DDPEndpoint", M, "Open(address as NBPAddress) as Boolean", kInertFalseResult},
    {"DDPEndpoint", M, "Open(address as DDPNBPAddress) as Boolean", kInertFalseResult},
    {"DDPEndpoint", M, "Close", kInertNothing},
    {"DDPEndpoint", M, "Send(inDatagram as Datagram)", kInertNothing},
    {"DDPEndpoint", E, "Open", kNeverRaised},
    {"DDPEndpoint", E, "Close", kNeverRaised},
    {"DDPEndpoint", E, "DatagramReceived(data as DDPDatagram)", kNeverRaised},
    {"DDPEndpoint", E, "Error(errCode as Integer)", kNeverRaised},
    {"DDPEndpoint", E, "Bound", kNeverRaised},

    // AppleTalkBrowser.
    {"AppleTalkBrowser", P, "LocalZone", kInertEmptyReadOnly},
    {"AppleTalkBrowser", P, "ZoneCount", kInertZeroReadOnly},
    {"AppleTalkBrowser", P, "AddressQuery", kInertEmpty},
    {"AppleTalkBrowser", P, "AddressCount", kInertZeroReadOnly},
    {"AppleTalkBrowser", P, "ResponseCount", kInertField},
    {"AppleTalkBrowser", P, "Timeout", kInertField},
    {"AppleTalkBrowser", P, "LastErrorCode", kInertField},
    {"AppleTalkBrowser", M, "StartSearch", kInertNothing},
    {"AppleTalkBrowser", M, "Address(index as Integer) as DDPNBPAddress", kInertNilResult},
    {"AppleTalkBrowser", M, "Zone(index as Integer) as String", kInertEmptyResult},
    {"AppleTalkBrowser", E, "Open", kNeverRaised},
    {"AppleTalkBrowser", E, "Close", kNeverRaised},
    {"AppleTalkBrowser", E, "QueryComplete", kNeverRaised},
    {"AppleTalkBrowser", E, "Error(errCode as Integer)", kNeverRaised},

    // AppleTalkInfo.
    {"AppleTalkInfo", P, "LocalAddress", kInertNilReadOnly},
    {"AppleTalkInfo", P, "RouterAddress", kInertNilReadOnly},
    {"AppleTalkInfo", P, "CableRange", kInertZeroReadOnly},
    {"AppleTalkInfo", P, "IsExtended", kInertFalseReadOnly},
    {"AppleTalkInfo", P, "HasRouter", kInertFalseReadOnly},
    {"AppleTalkInfo", P, "OneZone", kInertFalseReadOnly},

    // NetworkInterface and the members added to SystemClass.
    {"NetworkInterface", P, "IPAddress",
     "The adapter's IPv4 address as configured, with its NUL characters: several addresses stay one string, each "
     "followed by a NUL."},
    {"NetworkInterface", P, "IPNetmask", "Its subnet mask as configured, NUL characters kept."},
    {"NetworkInterface", P, "IPBroadcastAddress", "The broadcast address of its first address and mask, dotted."},
    {"NetworkInterface", P, "IPGatewayAddress",
     "Its default gateways as configured, NUL characters kept; one NUL (\"\\0\") when it has none."},
    {"NetworkInterface", P, "IPPrimaryDNS", "Its first name server, dotted; empty when none is configured."},
    {"NetworkInterface", P, "IPSecondaryDNS", "Its second name server, dotted; empty when there is none."},
    {"SystemClass", P, "NetworkInterfaceCount",
     "The number of adapters with an IPv4 configuration (loopback is not listed); read on first use and kept until "
     "`RescanNetworkInterfaces`."},
    {"SystemClass", M, "NetworkInterface(index as Integer) as NetworkInterface",
     "Adapter `index`, 0 first; nil outside 0 to count - 1. The same object each time until a rescan."},
    {"SystemClass", M, "RescanNetworkInterfaces",
     "Reads the adapters again; objects obtained before keep their old values."},

    // SecureTCPEndpoint.
    {"SecureTCPEndpoint", P, "ServerName",
     "The name sent to the server and checked against its certificate; when empty, `Address`. A dotted address is "
     "checked against the certificate's IP entries."},
    {"SecureTCPEndpoint", P, "VerifyPeer",
     "Check the peer's certificate chain and name (default true). False accepts any certificate: the connection is "
     "encrypted but the peer may be anyone."},
    {"SecureTCPEndpoint", P, "TrustedCertificates",
     "PEM certificates to trust; empty: the system's roots. On a server, certificates to check clients against: "
     "given, the server asks each client for a certificate."},
    {"SecureTCPEndpoint", P, "Certificate",
     "The endpoint's own PEM certificate chain, leaf first: a server needs it, a client sends it when asked."},
    {"SecureTCPEndpoint", P, "PrivateKey",
     "The PEM key of `Certificate`. Write-only: reads give \"\"; the plugin's copy is wiped when replaced or when "
     "the endpoint goes."},
    {"SecureTCPEndpoint", P, "Protocol",
     "The protocol the handshake agreed, \"TLSv1.3\" or \"TLSv1.2\"; empty before Connected."},
    {"SecureTCPEndpoint", P, "PeerCertificate",
     "The peer's certificate as PEM once Connected; empty when it sent none."},
    {"SecureTCPEndpoint", P, "CloseNotified",
     "True once the peer ended its side with close_notify; false when its connection just closed, which may mean "
     "the stream was cut."},
};

// Gives the word for a role in the lines that CollectMissing builds. The results are string
// literals, so the caller neither frees nor copies them to keep them valid.
const char* RoleName(MemberRole role) {
    // There is no default case, which lets a compiler that warns about unhandled enumerators point
    // here when a role is added.
    switch (role) {
        case MemberRole::Property: return "property";
        case MemberRole::Method: return "method";
        case MemberRole::Event: return "event";
    }
    // Reached only if the value is none of the three named roles, which an enum can hold after a
    // cast. It also gives every path a return value, since running off the end of the function
    // would be undefined behaviour.
    return "member";
}

// Tests one member and appends a line to the caller's list when it has no row; a described member
// leaves the list as it was. The list is only added to, never cleared, so one vector can gather
// the misses of many calls. The line has the form owner, role, member: an event `Paused` of
// TCPListener without a row would give "TCPListener event Paused".
void CollectMissing(std::vector<std::string>& missing, const std::string& scope, MemberRole role,
                    const std::string& member) {
    // Goes through the public lookup instead of searching the table itself, so the check can't
    // disagree with what a reader of descriptions gets. Only a null result counts as missing; a
    // row with an empty text would pass as described.
    if (FindMemberDescription(scope, role, member)) return;
    // A global method has no class to name, so its empty scope is replaced by a word. Otherwise
    // the line would start with a space and not say where the member belongs. The replacement
    // comes after the lookup, which needs the scope unchanged.
    std::string owner = scope.empty() ? "global" : scope;
    // The member goes in exactly as registered, so it can be copied into a new row as the key that
    // was looked for.
    missing.push_back(owner + " " + RoleName(role) + " " + member);
}

}  // namespace

// Returns the text of the first row whose role, scope and member all match, or null when there is
// none, which callers have to test for. The comparison is by exact text, case and spacing
// included: TCPListener's `Listen as Boolean` is found, while `Listen() as Boolean` is not,
// because the row is written without parentheses. The pointer refers to constant data, so it stays
// valid after the arguments are gone and must not be freed.
const char* FindMemberDescription(std::string_view scope, MemberRole role, std::string_view member) {
    // A plain linear search: a miss reads every row, and a member of SecureTCPEndpoint, the last
    // group, passes nearly all of them. Anyone needing many descriptions in a time-critical place
    // should keep the results.
    for (const Description& d : kDescriptions) {
        // The role is a cheap integer comparison, so it comes first and spares the string
        // comparisons for rows of another role. With a string_view on the left, `==` compares
        // characters, not addresses, so the arguments may come from any buffer and need no
        // terminating zero.
        if (d.role == role && scope == d.scope && member == d.member) return d.text;
    }
    // Null keeps an unknown member apart from one that is described, so the caller can choose its
    // own fallback.
    return nullptr;
}

// Returns a line for each registered member without a row, in registration order and, within a
// class, properties before methods before events. An empty result means that everything registered
// is described. The check runs from registrations to table only: a row whose member is not
// registered is not reported. A member present twice in the registrations is listed twice if it
// lacks a row.
std::vector<std::string> MembersWithoutDescription(const std::vector<Registration>& registrations) {
    std::vector<std::string> missing;
    // The registrations are only read, and by reference, since each may carry whole lists of
    // members.
    for (const Registration& r : registrations) {
        // A registration of this kind is itself one member, a global method, and carries its
        // declaration directly. Every other kind is treated as an owner with three lists of
        // members.
        if (r.kind == Registration::Kind::Method) {
            // The scope passed here has to equal the one written in the table's global rows. If
            // the two differed, every global method would be reported as missing.
            CollectMissing(missing, std::string(kGlobalScope), MemberRole::Method, r.declaration);
            // Skips the member loops below, which look members up under `r.name` as their class; a
            // global method is looked up under the global scope instead.
            continue;
        }
        // Properties are looked up by name alone. A property whose type or access changes still
        // finds its old row, so the text has to be checked by hand after such a change.
        for (const PropertyInfo& p : r.properties) CollectMissing(missing, r.name, MemberRole::Property, p.name);
        // Methods are looked up by their full declaration, so even a renamed parameter shows up
        // here: if `Listen(port as Integer) as Boolean` were registered with `inPort`, it would be
        // reported until its row was changed to match.
        for (const std::string& m : r.methods) CollectMissing(missing, r.name, MemberRole::Method, m);
        // Events are matched by full declaration too, under their own role. An event `Close`
        // without a row is thus reported even when the class has a described method `Close`.
        for (const std::string& e : r.events) CollectMissing(missing, r.name, MemberRole::Event, e);
    }
    return missing;
}

}  // namespace tavrel::host
