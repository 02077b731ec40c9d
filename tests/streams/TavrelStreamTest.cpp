// TavrelStream as scripts see it, through the reference host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocationControl.h"
#include "Host.h"
#include "PluginMain.h"
#include "QueueCheck.h"
#include "core/HostServices.h"
#include "core/TavrelSocketEvents.h"
#include "streams/TavrelStream.h"

using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::Object;
using tavrel::host::Registration;
using tavrel::host::ScriptException;
using tavrel::host::Value;

namespace {

// Gives each test a host of its own with the plugin's entry point already run, and helpers that
// reach a stream only through the host, by property and method name.
class StreamTest : public testing::Test {
protected:
    explicit StreamTest(HostOptions options = {}) : host(std::move(options)) { host.LoadEntry(&REALPluginMain); }

    // Every test has released its streams by now: nothing it made may be left.
    void TearDown() override {
        // Runs after the test body has returned, so its local Objects have dropped their
        // references. An object still counted here was made after the last baseline and is still
        // referenced somewhere.
        queue_check::ExpectDrained(host);
        EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
    }

    Object NewStream(bool littleEndian = false) {
        Object s = host.New("TavrelStream");
        // Sets the property even for false, so a test of the default value has to call host.New
        // itself.
        host.Set(s, "LittleEndian", littleEndian);
        return s;
    }
    Value Call(const Object& s, const char* method, std::vector<Value> args = {}) {
        return host.Call(s, method, std::move(args));
    }
    int32_t Int(const Object& s, const char* property) { return host.Get(s, property).AsInteger(); }
    bool Bool(const Object& s, const char* property) { return host.Get(s, property).AsBoolean(); }
    // All data bytes, read with ReadString; the position is put back.
    std::string Bytes(const Object& s) {
        // ReadString starts at the position and gives an empty string when the count passes the
        // end, so asking for the full Size works only from position 0.
        const int32_t position = Int(s, "Position");
        host.Set(s, "Position", 0);
        std::string bytes = Call(s, "ReadString", {Int(s, "Size")}).AsString();
        host.Set(s, "Position", position);
        return bytes;
    }
    Object StreamOf(const std::string& bytes, bool littleEndian = false) {
        Object s = NewStream(littleEndian);
        Call(s, "WriteString", {bytes});
        // Writing leaves the position behind the last byte; without the rewind the first read
        // would find nothing.
        host.Set(s, "Position", 0);
        return s;
    }

    Host host;
};

// Null when no class has that name; a registration of another kind with the same name is passed
// over.
const Registration* FindClass(const Host& host, const std::string& name) {
    for (const Registration& r : host.Registrations()) {
        if (r.kind == Registration::Kind::Class && r.name == name) return &r;
    }
    return nullptr;
}

TEST_F(StreamTest, RegistersItsMembersInOrder) {
    const Registration* r = FindClass(host, "TavrelStream");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->superName.has_value());
    EXPECT_TRUE(r->events.empty());
    // An ASSERT, because the loop below indexes five entries and must not run on a shorter list.
    ASSERT_EQ(r->properties.size(), 5u);
    const char* names[] = {"BOF", "EOF", "Size", "Position", "LittleEndian"};
    const char* types[] = {"Boolean", "Boolean", "Integer", "Integer", "Boolean"};
    const bool writable[] = {false, false, true, true, true};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r->properties[i].name, names[i]);
        EXPECT_EQ(r->properties[i].type, types[i]);
        EXPECT_EQ(r->properties[i].writable, writable[i]) << names[i];
        // Only the last property, LittleEndian, is registered as direct.
        EXPECT_EQ(r->properties[i].direct, i == 4) << names[i];
    }
    // Compared as whole strings and in order, so a renamed parameter, a changed type or a moved
    // method fails here.
    const std::vector<std::string> methods = {"ReadByte() as Integer",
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
                                              "WritePString(value as String)"};
    EXPECT_EQ(r->methods, methods);
}

TEST_F(StreamTest, NewStreamIsEmptyAtItsStart) {
    Object s = host.New("TavrelStream");
    EXPECT_EQ(Int(s, "Size"), 0);
    EXPECT_EQ(Int(s, "Position"), 0);
    // Position and size are both 0, so the start and the end are the same place and both flags are
    // true.
    EXPECT_TRUE(Bool(s, "BOF"));
    EXPECT_TRUE(Bool(s, "EOF"));
    EXPECT_FALSE(Bool(s, "LittleEndian"));
    EXPECT_EQ(Call(s, "ReadLong").AsInteger(), 0);
}

TEST_F(StreamTest, IntegerWritesFollowTheByteOrder) {
    struct Case {
        const char* method;
        int32_t value;
        std::string bigEndian;
        std::string littleEndian;
    };
    // 258 is 0x0102, so the order shows in the bytes. Byte writes keep the low 8 bits: 300 is
    // 0x12C and leaves 0x2C. The expected strings come from plain literals, which end at a zero
    // byte, so a value with a zero byte would need an explicit length.
    const Case cases[] = {
        {"WriteShort", 258, "\x01\x02", "\x02\x01"},
        {"WriteUnsignedShort", 258, "\x01\x02", "\x02\x01"},
        {"WriteShort", -2, "\xFF\xFE", "\xFE\xFF"},
        {"WriteLong", -2, "\xFF\xFF\xFF\xFE", "\xFE\xFF\xFF\xFF"},
        {"WriteLong", 0x01020304, "\x01\x02\x03\x04", "\x04\x03\x02\x01"},
        {"WriteByte", 300, "\x2C", "\x2C"},
        {"WriteUnsignedByte", -1, "\xFF", "\xFF"},
    };
    for (const Case& c : cases) {
        for (bool little : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.method << "(" << c.value << ") little " << little);
            Object s = NewStream(little);
            Call(s, c.method, {c.value});
            EXPECT_EQ(Bytes(s), little ? c.littleEndian : c.bigEndian);
            EXPECT_EQ(Int(s, "Position"), Int(s, "Size"));
        }
    }
}

TEST_F(StreamTest, IntegerReadsSwapAndExtend) {
    struct Case {
        std::string bytes;
        const char* method;
        bool little;
        int32_t expected;
    };
    // FF FE read little-endian is 0xFEFF, or 65279; the signed read takes off 65536 and gives
    // -257, the unsigned one keeps 65279. The last row has zero bytes and therefore passes its
    // length to the string.
    const Case cases[] = {
        {"\xFF\xFE", "ReadShort", false, -2},
        {"\xFF\xFE", "ReadShort", true, -257},
        {"\xFF\xFE", "ReadUnsignedShort", false, 0xFFFE},
        {"\xFF\xFE", "ReadUnsignedShort", true, 0xFEFF},
        {"\xFF", "ReadByte", false, -1},
        {"\xFF", "ReadUnsignedByte", false, 255},
        {"\x7F", "ReadByte", true, 127},
        {"\xFF\xFF\xFF\xFE", "ReadLong", false, -2},
        {"\xFF\xFF\xFF\xFE", "ReadLong", true, -16777217},
        {std::string("\x80\x00\x00\x00", 4), "ReadLong", false, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " little " << c.little);
        Object s = StreamOf(c.bytes, c.little);
        EXPECT_EQ(Call(s, c.method).AsInteger(), c.expected);
        EXPECT_EQ(Int(s, "Position"), static_cast<int32_t>(c.bytes.size()));
    }
}

TEST_F(StreamTest, ShortReadsGiveZeroAndStay) {
    // Three bytes are too few for a long or a double, so both give 0 and leave the position at 0.
    // The short then takes two, and the one byte left is too few for another. The 0 alone could
    // also be stored data; only the unmoved position tells the two apart.
    Object s = StreamOf("\x01\x02\x03");
    EXPECT_EQ(Call(s, "ReadLong").AsInteger(), 0);
    EXPECT_EQ(Call(s, "ReadDouble").AsDouble(), 0.0);
    EXPECT_EQ(Int(s, "Position"), 0);
    EXPECT_EQ(Call(s, "ReadShort").AsInteger(), 0x0102);
    EXPECT_EQ(Call(s, "ReadShort").AsInteger(), 0);
    EXPECT_EQ(Int(s, "Position"), 2);
}

TEST_F(StreamTest, FloatsAreLittleEndianWhateverTheOrder) {
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        Object s = NewStream(little);
        Call(s, "WriteSingle", {1.0f});
        Call(s, "WriteDouble", {1.0});
        // 1.0f is 0x3F800000 and 1.0 is 0x3FF0000000000000, each stored lowest byte first: 4 + 8 =
        // 12 bytes, the same for both settings of LittleEndian.
        EXPECT_EQ(Bytes(s), std::string("\x00\x00\x80\x3F\x00\x00\x00\x00\x00\x00\xF0\x3F", 12));
        host.Set(s, "Position", 0);
        EXPECT_EQ(Call(s, "ReadSingle").AsSingle(), 1.0f);
        EXPECT_EQ(Call(s, "ReadDouble").AsDouble(), 1.0);
        EXPECT_TRUE(Bool(s, "EOF"));
    }
}

TEST_F(StreamTest, LongsRoundTrip) {
    for (bool little : {false, true}) {
        Object s = NewStream(little);
        const int32_t values[] = {0, 1, -1, INT32_MAX, INT32_MIN, 0x12345678, -305419896};
        for (int32_t v : values) Call(s, "WriteLong", {v});
        // Seven values of 4 bytes each; the extra read after the second loop is at the end and
        // gives 0.
        EXPECT_EQ(Int(s, "Size"), 28);
        host.Set(s, "Position", 0);
        for (int32_t v : values) EXPECT_EQ(Call(s, "ReadLong").AsInteger(), v) << little;
        EXPECT_EQ(Call(s, "ReadLong").AsInteger(), 0);
    }
}

TEST_F(StreamTest, ReadStringLeavesThePosition) {
    Object s = StreamOf(std::string("ab\0d", 4));
    EXPECT_EQ(Call(s, "ReadString", {3}).AsString(), std::string("ab\0", 3));
    EXPECT_EQ(Int(s, "Position"), 0);
    // A count larger than what is left gives an empty string, not the 4 bytes there are;
    // ReadSubstream, by contrast, shortens its count.
    EXPECT_EQ(Call(s, "ReadString", {5}).AsString(), "");
    EXPECT_EQ(Call(s, "ReadString", {-1}).AsString(), "");
    EXPECT_EQ(Call(s, "ReadString", {0}).AsString(), "");
    host.Set(s, "Position", 1);
    EXPECT_EQ(Call(s, "ReadString", {3}).AsString(), std::string("b\0d", 3));
    EXPECT_EQ(Int(s, "Position"), 1);
}

TEST_F(StreamTest, ReadSubstreamCopiesWhatIsLeftAndLeavesThePosition) {
    Object s = StreamOf("xyabcd", true);
    host.Set(s, "Position", 2);
    // From position 2 only 4 of the 10 bytes asked for exist, and the copy holds just those. The
    // position does not move, so the later calls with -1, which means all that is left, and with 2
    // start at the same byte.
    Object sub = Call(s, "ReadSubstream", {10}).AsObject();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub.ClassName(), "TavrelStream");
    EXPECT_EQ(Bytes(sub), "abcd");
    EXPECT_EQ(Int(sub, "Position"), 0);
    // The source was made little-endian; the copy does not take that over and starts with the
    // default.
    EXPECT_FALSE(Bool(sub, "LittleEndian"));
    EXPECT_EQ(Int(s, "Position"), 2);

    Object rest = Call(s, "ReadSubstream", {-1}).AsObject();
    EXPECT_EQ(Bytes(rest), "abcd");
    Object two = Call(s, "ReadSubstream", {2}).AsObject();
    EXPECT_EQ(Bytes(two), "ab");
}

TEST_F(StreamTest, EmptySubstreamHasNoStorageAndAnswersDefaults) {
    Object s = StreamOf("abcd");
    Object none = Call(s, "ReadSubstream", {0}).AsObject();
    ASSERT_TRUE(none);
    // Position -1 and both flags false set this stream apart from a new one, which has storage and
    // answers 0, true and true.
    EXPECT_EQ(Int(none, "Position"), -1);
    EXPECT_EQ(Int(none, "Size"), 0);
    EXPECT_FALSE(Bool(none, "BOF"));
    EXPECT_FALSE(Bool(none, "EOF"));
    EXPECT_EQ(Call(none, "ReadByte").AsInteger(), 0);
    EXPECT_EQ(Call(none, "ReadDouble").AsDouble(), 0.0);
    EXPECT_EQ(Call(none, "ReadCString").AsString(), "");
    // With no storage to read from, the result is nil and not another empty stream.
    EXPECT_TRUE(Call(none, "ReadSubstream", {1}).AsObject().IsNil());
    // Writes and setters on a stream without storage are dropped silently, which is why Size still
    // reads 0 below.
    Call(none, "WriteLong", {7});
    Call(none, "WriteSubstream", {s});
    host.Set(none, "Size", 10);
    host.Set(none, "Position", 5);  // no storage: not even an exception
    EXPECT_EQ(Int(none, "Size"), 0);
    EXPECT_EQ(TavrelStreamOf(none.Raw()), nullptr);

    // At the end nothing is left to copy, so a count of 10 ends in the same stream without storage
    // as a count of 0. Writing such a stream into another adds nothing, and the size stays 4.
    host.Set(s, "Position", 4);
    EXPECT_EQ(Int(Call(s, "ReadSubstream", {10}).AsObject(), "Position"), -1);
    Call(s, "WriteSubstream", {none});
    EXPECT_EQ(Int(s, "Size"), 4);
}

TEST_F(StreamTest, StringForms) {
    Object s = NewStream();
    Call(s, "WriteCString", {""});
    EXPECT_EQ(Bytes(s), std::string("\0", 1));
    host.Set(s, "Position", 0);
    EXPECT_EQ(Call(s, "ReadCString").AsString(), "");
    // The read stepped over the zero byte, so the position is at the end again and the writes
    // below append.
    EXPECT_EQ(Int(s, "Position"), 1);

    Call(s, "WritePString", {"hi"});
    Call(s, "WriteCString", {std::string("a\0b", 3)});  // up to its first zero byte
    Call(s, "WriteString", {std::string("x\0y", 3)});   // every byte, nothing added
    Call(s, "WritePString", {""});
    // The bytes by offset: the first empty CString at 0, length 2 and "hi" at 1 to 3, "a" and its
    // zero at 4 and 5, "x", zero and "y" at 6 to 8, and the length byte 0 of the empty PString at
    // 9.
    EXPECT_EQ(Bytes(s), std::string("\0\x02hia\0x\0y\0", 10));

    host.Set(s, "Position", 1);
    EXPECT_EQ(Call(s, "ReadPString").AsString(), "hi");
    // One length byte and two characters, from 1 to 4.
    EXPECT_EQ(Int(s, "Position"), 4);
    EXPECT_EQ(Call(s, "ReadCString").AsString(), "a");
    EXPECT_EQ(Int(s, "Position"), 6);
    EXPECT_EQ(Call(s, "ReadCString").AsString(), "x");
    EXPECT_EQ(Call(s, "ReadCString").AsString(), "y");  // the empty PString's length byte ends it
    EXPECT_TRUE(Bool(s, "EOF"));
}

TEST_F(StreamTest, StringReadsThatDoNotFitStay) {
    Object noZero = StreamOf("abc");
    EXPECT_EQ(Call(noZero, "ReadCString").AsString(), "");
    EXPECT_EQ(Int(noZero, "Position"), 0);
    // Split in two because a, b and c are hex digits and would otherwise be read as part of the \x
    // escape. The length byte promises 5 bytes where 3 follow, so the read gives nothing and does
    // not even consume the length.
    Object shortPascal = StreamOf(
        "\x05"
        "abc");
    EXPECT_EQ(Call(shortPascal, "ReadPString").AsString(), "");
    EXPECT_EQ(Int(shortPascal, "Position"), 0);
}

TEST_F(StreamTest, LongPStringWritesTheHostsLengthByte) {
    Object s = NewStream();
    const std::string text(300, 'q');
    Call(s, "WritePString", {text});
    // The host's form of a string over 255 bytes carries 255.
    EXPECT_EQ(Int(s, "Size"), 256);
    host.Set(s, "Position", 0);
    EXPECT_EQ(Call(s, "ReadPString").AsString(), std::string(255, 'q'));
}

TEST_F(StreamTest, WriteSubstreamTakesAllOfTheOthersData) {
    Object s = StreamOf("12");
    host.Set(s, "Position", 2);
    Object other = StreamOf("abc");
    // The source stands at its own end, which shows that its position neither limits what is
    // copied nor changes.
    host.Set(other, "Position", 3);
    Call(s, "WriteSubstream", {other});
    EXPECT_EQ(Bytes(s), "12abc");
    EXPECT_EQ(Int(other, "Position"), 3);
    EXPECT_EQ(Bytes(other), "abc");

    // Source and target share one storage that grows during the write. Exactly the 5 bytes held
    // before the call must be added, giving 10.
    Call(s, "WriteSubstream", {s});  // into itself at its end
    EXPECT_EQ(Bytes(s), "12abc12abc");
    EXPECT_EQ(Int(s, "Position"), 10);

    // A nil stream is ignored: no exception, and the size stays 10.
    Call(s, "WriteSubstream", {Value(Object())});
    EXPECT_EQ(Int(s, "Size"), 10);
}

TEST_F(StreamTest, SizeSetterGrowsShrinksAndRefusesNegatives) {
    Object s = NewStream();
    host.Set(s, "Size", 10);
    EXPECT_EQ(Int(s, "Size"), 10);
    EXPECT_EQ(Int(s, "Position"), 0);

    host.Set(s, "Position", 10);
    // Clears the record so that the check below sees only the two negative sizes. Taken as
    // unsigned, -1 would be a request for 4294967295 bytes; a largest request of 0 shows that they
    // were refused before any memory was asked for.
    alloc::ResetLargestNothrowRequest();
    host.Set(s, "Size", -1);
    host.Set(s, "Size", INT32_MIN);
    EXPECT_EQ(Int(s, "Size"), 10);
    EXPECT_EQ(Int(s, "Position"), 10);
    if (alloc::Available()) { EXPECT_EQ(alloc::LargestNothrowRequest(), 0u); }

    host.Set(s, "Size", 4);
    EXPECT_EQ(Int(s, "Size"), 4);
    // The position was 10, past the new end of 4; it goes back to the start and is not clamped to
    // 4.
    EXPECT_EQ(Int(s, "Position"), 0);
    host.Set(s, "Size", 0);
    EXPECT_EQ(Int(s, "Size"), 0);
    // Size 0 still leaves the stream its storage: EOF answers true, where a stream without storage
    // answers false.
    EXPECT_TRUE(Bool(s, "EOF"));
}

class StreamAtVersion : public StreamTest, public testing::WithParamInterface<double> {
protected:
    // The parameter is the host version. It can be read this early because googletest sets it
    // before it constructs the fixture.
    StreamAtVersion() : StreamTest(HostOptions{GetParam(), {}, true}) {}
};

TEST_P(StreamAtVersion, PositionOutOfRangeRaisesAboveThreePointFiveOnly) {
    // The limit is exclusive: 3.6 raises and 3.5 does not, and both are among the versions run.
    const bool raises = GetParam() > 3.5;
    Object s = StreamOf("abcd");
    // The size itself is a valid position, the end; the first bad value above is therefore 5.
    host.Set(s, "Position", 4);
    EXPECT_TRUE(Bool(s, "EOF"));
    host.Set(s, "Position", 1);
    // Marked after the stream exists, so that only objects made by the failing assignments, the
    // exceptions, are counted at the end.
    host.MarkBaseline();
    for (int32_t bad : {5, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(bad);
        bool raised = false;
        try {
            host.Set(s, "Position", bad);
        } catch (const ScriptException& e) {
            raised = true;
            EXPECT_EQ(e.ClassName(), "OutOfBoundsException");
        }
        EXPECT_EQ(raised, raises);
        // The assignment is refused on every version; only the exception depends on the version.
        EXPECT_EQ(Int(s, "Position"), 1);
    }
    // The plugin dropped its reference to every exception it raised.
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
}

INSTANTIATE_TEST_SUITE_P(HostVersions, StreamAtVersion, testing::Values(5.0, 4.0, 3.6, 3.5, 3.0));

class StreamWithoutClassHandles : public StreamTest {
protected:
    // Names pluginObjectType in the host options, so that streams are made under a host set up
    // differently for that entry.
    StreamWithoutClassHandles() : StreamTest(HostOptions{5.0, {"pluginObjectType"}, true}) {}
};

TEST_F(StreamWithoutClassHandles, NewStreamsFallBackToPluginNewInstance) {
    Object s = StreamOf("abc");
    // The script's own New makes the first stream; ReadSubstream is the call here that has the
    // plugin make one.
    Object sub = Call(s, "ReadSubstream", {2}).AsObject();
    ASSERT_TRUE(sub);
    EXPECT_EQ(Bytes(sub), "ab");
}

TEST_F(StreamTest, StreamsForOtherModulesHoldTheirBytes) {
    const char bytes[] = "received";
    REALobject raw = NewTavrelStreamHolding(bytes, 8);
    ASSERT_NE(raw, nullptr);
    Object s = host.Hold(raw);
    // The call that made the stream left a reference with the caller. Hold has to come first: once
    // this one is dropped, only s keeps raw alive for the uses below.
    HostUnlockObject(raw);
    EXPECT_EQ(Int(s, "Position"), 0);
    EXPECT_EQ(Bytes(s), "received");
    CStream* storage = TavrelStreamOf(raw);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->GetSize(), 8u);
    EXPECT_EQ(TavrelStreamOf(nullptr), nullptr);

    host.MarkBaseline();
    if (alloc::Available()) {
        // Lives only inside this block, so allocations work again before the check for leftovers,
        // which must find no object from the failed attempt.
        alloc::ScopedFailure fail;  // the block cannot be had: no half-made stream
        EXPECT_EQ(NewTavrelStreamHolding(bytes, 8), nullptr);
    }
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
}

TEST_F(StreamTest, StreamsMadeAndDroppedInALoopLeaveNothingBehind) {
    auto once = [&] {
        Object s = NewStream();
        // 300 longs are 1200 bytes and "text" with its zero adds 5, enough to make the storage
        // grow along the way.
        for (int i = 0; i < 300; ++i) Call(s, "WriteLong", {i});
        Call(s, "WriteCString", {"text"});
        host.Set(s, "Position", 0);
        Object sub = Call(s, "ReadSubstream", {100}).AsObject();
        // Writes 1205 bytes into a copy of 100, so the substream's storage has to grow as well.
        Call(sub, "WriteSubstream", {s});
        EXPECT_EQ(Call(s, "ReadString", {8}).AsString().size(), 8u);
        Call(s, "ReadSubstream", {0});
    };
    once();  // lets the host and the plugin fill their one-time caches
    host.MarkBaseline();
    // Counted after the warm-up run, so one-time caches are already in the figure; a block lost in
    // each run would raise it by 200.
    const long blocks = alloc::LiveNothrowBlocks();  // the plugin's heap blocks
    for (int i = 0; i < 200; ++i) once();
    EXPECT_TRUE(host.LiveSinceBaseline().Empty()) << host.LiveSinceBaseline().ToString();
    if (alloc::Available()) { EXPECT_EQ(alloc::LiveNothrowBlocks(), blocks); }
}

}  // namespace
