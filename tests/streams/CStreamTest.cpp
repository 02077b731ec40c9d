/*
 * Pins down the behaviour of CStream through its public calls: the stored bytes, the position
 * after each call, the size, and the capacity its growth and shrink rules give. Most tests fill a
 * stream held by the Stream wrapper, act on it and compare its contents with literal bytes. Those
 * about failing memory or leaks use the allocation control and are skipped where it isn't
 * available. A recurring rule is that a refused or failed operation leaves size, position and data
 * as they were.
 */
#include "streams/CStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "AllocationControl.h"
#include "ProcessStats.h"

namespace {

// Owns one reference, so a failing assertion still frees the stream.
struct Stream {
    CStream* s;
    Stream() : s(new CStream()) {}
    Stream(const std::vector<uint8_t>& bytes) : s(new CStream(bytes.data(), static_cast<uint32_t>(bytes.size()))) {}
    // Takes over the caller's reference without adding one. Null is allowed, since CopySubstream
    // answers null when there is nothing to copy, and the destructor then releases nothing.
    explicit Stream(CStream* adopted) : s(adopted) {}
    ~Stream() {
        if (s) s->Release();
    }
    CStream* operator->() const { return s; }
};

// The braces hold two pointers, which can't be list elements of type uint8_t, so they select the
// vector's range constructor and copy GetSize() bytes from the start, whatever the position.
std::vector<uint8_t> Data(const CStream& s) { return {s.GetBuffer(), s.GetBuffer() + s.GetSize()}; }

// Byte i holds i modulo 256, which lets tests check the contents by index. Writing one byte at a
// time also makes a full block double, where one large write would size it by its length.
void WriteBytes(CStream* s, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) s->WriteUInt8(static_cast<uint8_t>(i));
}

TEST(BaseObject, OneReleaseDestroysTheStreamAndItsBlock) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    // Taken before the stream exists, so that both the object and its data block must be gone for
    // the counts to match.
    const long before = alloc::LiveBlocks();
    CStream* s = new CStream();
    EXPECT_EQ(s->GetRefCount(), 1u);
    WriteBytes(s, 5000);  // replaces the block a few times
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(alloc::LiveBlocks(), before);
}

TEST(CStream, NewStreamIsEmptyAndEveryReadFails) {
    Stream s;
    EXPECT_EQ(s->GetSize(), 0u);
    EXPECT_EQ(s->GetPosition(), 0u);
    EXPECT_EQ(s->GetCapacity(), 1024u);
    EXPECT_EQ(s->ReadUInt8(), 0u);
    EXPECT_EQ(s->ReadUInt16(), 0u);
    EXPECT_EQ(s->ReadUInt32(), 0u);
    EXPECT_EQ(s->ReadFloat32(), 0.0f);
    EXPECT_EQ(s->ReadFloat64(), 0.0);
    EXPECT_EQ(s->ReadZeroTerminated(), nullptr);
    EXPECT_EQ(s->ReadLengthPrefixed(), nullptr);
    EXPECT_EQ(s->CopySubstream(10), nullptr);
    // A failed numeric read answers 0, just as a stored zero does, so the unmoved position is what
    // shows that nothing was consumed.
    EXPECT_EQ(s->GetPosition(), 0u);
}

TEST(CStream, TypedValuesAreStoredLittleEndianAndReadBack) {
    struct Case {
        const char* name;
        std::function<void(CStream*)> write;
        std::vector<uint8_t> bytes;
        std::function<bool(CStream*)> readBack;
    };
    // The expected bytes are the values' bit patterns with the lowest byte first: 1.0f is
    // 0x3F800000, and -2.5 is 0xC004000000000000.
    const std::vector<Case> cases = {
        {"uint8", [](CStream* s) { s->WriteUInt8(0xAB); }, {0xAB}, [](CStream* s) { return s->ReadUInt8() == 0xAB; }},
        {"uint16",
         [](CStream* s) { s->WriteUInt16(0x0102); },
         {0x02, 0x01},
         [](CStream* s) { return s->ReadUInt16() == 0x0102; }},
        {"uint32",
         [](CStream* s) { s->WriteUInt32(0xFFFFFFFE); },
         {0xFE, 0xFF, 0xFF, 0xFF},
         [](CStream* s) { return s->ReadUInt32() == 0xFFFFFFFE; }},
        {"float32",
         [](CStream* s) { s->WriteFloat32(1.0f); },
         {0x00, 0x00, 0x80, 0x3F},
         [](CStream* s) { return s->ReadFloat32() == 1.0f; }},
        {"float64",
         [](CStream* s) { s->WriteFloat64(-2.5); },
         {0, 0, 0, 0, 0, 0, 0x04, 0xC0},
         [](CStream* s) { return s->ReadFloat64() == -2.5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        c.write(s.s);
        EXPECT_EQ(Data(*s.s), c.bytes);
        EXPECT_EQ(s->GetPosition(), c.bytes.size());
        // Writing leaves the position behind the last byte, where a read would find nothing.
        s->SetPosition(0);
        EXPECT_TRUE(c.readBack(s.s));
        EXPECT_EQ(s->GetPosition(), c.bytes.size());
    }
}

TEST(CStream, ShortReadFailsAndLeavesThePosition) {
    Stream s({1, 2, 3});
    EXPECT_EQ(s->ReadUInt32(), 0u);
    EXPECT_EQ(s->ReadFloat64(), 0.0);
    EXPECT_EQ(s->GetPosition(), 0u);
    EXPECT_EQ(s->ReadUInt8(), 1u);
    // Reads from the odd offset 1: the bytes 2 and 3 make 0x0302. The failed four- and eight-byte
    // reads above must not have moved the position for this to hold.
    EXPECT_EQ(s->ReadUInt16(), 0x0302u);
    EXPECT_EQ(s->ReadUInt8(), 0u);
    EXPECT_EQ(s->GetPosition(), 3u);
}

TEST(CStream, ByteAppendsFillTheBlockBeforeDoubling) {
    Stream s;
    WriteBytes(s.s, 1024);
    EXPECT_EQ(s->GetCapacity(), 1024u);
    s->WriteUInt8(0);
    EXPECT_EQ(s->GetCapacity(), 2048u);
    EXPECT_EQ(s->GetSize(), 1025u);
}

TEST(CStream, OneLargeWriteIntoANewStreamGrowsToTwiceItsLength) {
    // The terminator counts as well: 1023 characters need exactly 1024 bytes and fit, while 1024
    // need 1025 and give a block of 2050.
    for (uint32_t n : {1023u, 1024u, 1500u, 5000u}) {
        SCOPED_TRACE(n);
        Stream s;
        std::vector<uint8_t> text(n, 'x');
        text.push_back(0);
        s->WriteZeroTerminated(reinterpret_cast<const char*>(text.data()));
        EXPECT_EQ(s->GetSize(), n + 1);
        EXPECT_EQ(s->GetCapacity(), n + 1 > 1024 ? 2 * (n + 1) : 1024u);  // exactly filling does not grow
    }
}

TEST(CStream, ShrinkingHalvesTheBlockOnlyBelowAQuarter) {
    struct Case {
        uint32_t newSize;
        uint32_t capacity;
    };
    // A quarter of 2048 is 512, so 511 halves the block and 512 doesn't. A size of 100 would fit a
    // far smaller block, yet one call halves only once, to 1024.
    for (Case c : {Case{100, 1024}, Case{511, 1024}, Case{512, 2048}, Case{600, 2048}}) {
        SCOPED_TRACE(c.newSize);
        Stream s;
        WriteBytes(s.s, 1500);
        ASSERT_EQ(s->GetCapacity(), 2048u);
        s->SetSize(c.newSize);
        EXPECT_EQ(s->GetSize(), c.newSize);
        // A change of size moves the position to the start, even when it would still lie within
        // the data.
        EXPECT_EQ(s->GetPosition(), 0u);
        EXPECT_EQ(s->GetCapacity(), c.capacity);
        for (uint32_t i = 0; i < c.newSize; ++i) ASSERT_EQ(s->GetBuffer()[i], static_cast<uint8_t>(i));
    }
}

TEST(CStream, SetSizeKeepsOrResetsAsItsRulesSay) {
    Stream s;
    WriteBytes(s.s, 10);
    s->SetSize(10);
    EXPECT_EQ(s->GetPosition(), 10u);  // same size: nothing at all

    s->SetSize(0);
    EXPECT_EQ(s->GetSize(), 0u);
    EXPECT_EQ(s->GetPosition(), 0u);
    EXPECT_EQ(s->GetCapacity(), 1024u);

    s->SetSize(10);  // grows by the rule of Reserve(10): 0 + 10 < 1024, no new block
    EXPECT_EQ(s->GetSize(), 10u);
    EXPECT_EQ(s->GetPosition(), 0u);
    EXPECT_EQ(s->GetCapacity(), 1024u);

    s->SetSize(3000);  // Reserve(3000) from size 10: 2 * 3010
    EXPECT_EQ(s->GetSize(), 3000u);
    EXPECT_EQ(s->GetCapacity(), 6020u);
}

TEST(CStream, PositionAcceptsTheSizeAndIgnoresBeyond) {
    Stream s({1, 2, 3});
    s->SetPosition(3);
    EXPECT_EQ(s->GetPosition(), 3u);
    // Moved off the end first, so that a position beyond the size being ignored (stays 1) can be
    // told from its being clamped (would be 3).
    s->SetPosition(1);
    s->SetPosition(4);
    EXPECT_EQ(s->GetPosition(), 1u);
    s->SetPosition(UINT32_MAX);
    EXPECT_EQ(s->GetPosition(), 1u);
}

TEST(CStream, WriteBeforeTheEndOverwritesAndStillGrowsTheSize) {
    Stream s;
    WriteBytes(s.s, 10);
    s->SetPosition(0);
    s->WriteUInt8(0xEE);
    EXPECT_EQ(s->GetBuffer()[0], 0xEE);
    EXPECT_EQ(s->GetBuffer()[1], 1);
    EXPECT_EQ(s->GetPosition(), 1u);
    // A write adds its length to the size wherever it lands: 10 bytes and one overwritten make 11.
    EXPECT_EQ(s->GetSize(), 11u);
}

TEST(CStream, ZeroTerminatedReadConsumesTheTerminatorOnly) {
    Stream s({0x61, 0x62, 0x63, 0x00, 0x64});
    std::unique_ptr<uint8_t[]> text = s->ReadZeroTerminated();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(text.get()), "abc");
    EXPECT_EQ(s->GetPosition(), 4u);
    EXPECT_EQ(s->ReadZeroTerminated(), nullptr);  // the 0x64 has no terminator in the data
    EXPECT_EQ(s->GetPosition(), 4u);
}

TEST(CStream, LengthPrefixedReadNeedsAllItsBytes) {
    // The prefix announces three bytes and two follow. The failed read must not consume even the
    // prefix.
    Stream shortOne({0x03, 0x61, 0x62});
    EXPECT_EQ(shortOne->ReadLengthPrefixed(), nullptr);
    EXPECT_EQ(shortOne->GetPosition(), 0u);

    Stream s({0x02, 0x61, 0x62, 0x00, 0x05});
    std::unique_ptr<uint8_t[]> block = s->ReadLengthPrefixed();
    ASSERT_NE(block, nullptr);
    // The block that is handed out keeps its length byte, so a prefix of 2 gives three bytes.
    EXPECT_EQ(std::vector<uint8_t>(block.get(), block.get() + 3), (std::vector<uint8_t>{2, 0x61, 0x62}));
    EXPECT_EQ(s->GetPosition(), 3u);
    block = s->ReadLengthPrefixed();  // empty form: one length byte
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(s->GetPosition(), 4u);
    EXPECT_EQ(s->ReadLengthPrefixed(), nullptr);  // 05 with nothing after it
}

TEST(CStream, StringWritesStoreTheirForms) {
    Stream s;
    s->WriteZeroTerminated("hi");
    s->WriteZeroTerminated(nullptr);
    // The 'z' lies past the three bytes the prefix counts and must not be stored.
    const uint8_t prefixed[] = {3, 'a', 'b', 'c', 'z'};
    s->WriteLengthPrefixed(prefixed);
    s->WriteBytes("xy", 2);
    // The second zero is all that the null string wrote; the raw bytes x and y get neither prefix
    // nor terminator.
    EXPECT_EQ(Data(*s.s), (std::vector<uint8_t>{'h', 'i', 0, 0, 3, 'a', 'b', 'c', 'x', 'y'}));
}

TEST(CStream, CopySubstreamTakesWhatIsLeftAndLeavesThePosition) {
    Stream s({1, 2, 3, 4, 5, 6});
    s->SetPosition(2);
    Stream copy(s->CopySubstream(10));
    ASSERT_NE(copy.s, nullptr);
    EXPECT_EQ(Data(*copy.s), (std::vector<uint8_t>{3, 4, 5, 6}));
    // The copy's block is twice the four bytes taken, not twice the ten asked for.
    EXPECT_EQ(copy->GetCapacity(), 8u);
    EXPECT_EQ(copy->GetPosition(), 0u);
    EXPECT_EQ(s->GetPosition(), 2u);
    EXPECT_EQ(s->CopySubstream(0), nullptr);
    s->SetPosition(6);
    EXPECT_EQ(s->CopySubstream(10), nullptr);
}

TEST(CStream, WritingAStreamIntoItself) {
    // At the end with a full block: the growth replaces the block the copy
    // reads from.
    Stream s({'a', 'b', 'c', 'd'});
    s->SetPosition(4);
    s->WriteBytes("efgh", 4);
    // Without a full block the next write wouldn't have to replace it, and the case would not be
    // tested.
    ASSERT_EQ(s->GetSize(), s->GetCapacity());
    s->WriteStreamData(*s.s);
    EXPECT_EQ(Data(*s.s),
              std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    EXPECT_EQ(s->GetPosition(), 16u);

    // Before the end: the copy overlaps its own source.
    Stream t({'a', 'b', 'c', 'd'});
    t->SetPosition(1);
    t->WriteStreamData(*t.s);
    EXPECT_EQ(t->GetSize(), 8u);
    EXPECT_EQ(t->GetPosition(), 5u);
    // A plain forward byte copy would read back what it had just written and give five times 'a'.
    // The size is 8, as 4 bytes were added to 4, but just the five bytes up to the position are
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(t->GetBuffer(), t->GetBuffer() + 5),
              (std::vector<uint8_t>{'a', 'a', 'b', 'c', 'd'}));
}

TEST(CStream, CapacitiesBeyondThirtyTwoBitsAreRefusedWithoutAllocating) {
    Stream s;
    WriteBytes(s.s, 3);
    // After the stream has its first block, so that the check at the end sees only what the
    // refused sizes asked for.
    alloc::ResetLargestNothrowRequest();
    // With 3 bytes present, doubling 3 + 0x80000000 passes 32 bits, and the other two overflow in
    // the sum already: 3 + 0xFFFFFFFD would wrap to 0 and look like a tiny request.
    for (uint32_t n : {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFDu}) {
        SCOPED_TRACE(n);
        s->SetSize(n);
        EXPECT_EQ(s->GetSize(), 3u);
        EXPECT_EQ(s->GetPosition(), 3u);
        EXPECT_FALSE(s->Reserve(n));
        // The source is far shorter than n, so the refusal has to come before any byte is read
        // from it.
        s->WriteBytes(s->GetBuffer(), n);  // a length that could never be honoured
        EXPECT_EQ(s->GetSize(), 3u);
    }
    EXPECT_EQ(s->GetCapacity(), 1024u);
    if (alloc::Available()) { EXPECT_EQ(alloc::LargestNothrowRequest(), 0u); }
}

TEST(CStream, FailedAllocationLeavesTheStreamAsItWas) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    Stream s;
    WriteBytes(s.s, 1024);
    // Neither the start nor the end, so that a reset to 0 or an advance by a failed call would
    // show.
    s->SetPosition(7);
    const std::vector<uint8_t> before = Data(*s.s);
    {
        alloc::ScopedFailure fail;
        // Needs a new block although the position is 7, because the size would grow from 1024 to
        // 1028.
        s->WriteUInt32(1);
        s->WriteStreamData(*s.s);
        s->SetSize(5000);
        s->SetSize(0);
        s->SetSize(100);  // would halve
        EXPECT_EQ(s->CopySubstream(4), nullptr);
        // The byte at position 7 is 7 and its seven bytes are present, so null here comes from the
        // failed allocation, not from short data.
        EXPECT_EQ(s->ReadLengthPrefixed(), nullptr);
        EXPECT_EQ(s->GetPosition(), 7u);

        CStream* fresh = new CStream();  // the object itself is not a nothrow allocation
        // A constructor has no result to report with, so a stream whose block failed exists with
        // capacity 0 and a null buffer.
        EXPECT_EQ(fresh->GetCapacity(), 0u);
        EXPECT_EQ(fresh->GetBuffer(), nullptr);
        fresh->Release();
    }
    EXPECT_EQ(Data(*s.s), before);
    EXPECT_EQ(s->GetCapacity(), 1024u);
    EXPECT_EQ(s->GetPosition(), 7u);
}

TEST(CStream, StreamWithoutABlockGrowsOnItsFirstWrite) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    CStream* s;
    {
        // Covers the construction alone; the write below must be able to allocate.
        alloc::ScopedFailure fail;
        s = new CStream();
    }
    s->WriteUInt16(0x0102);
    EXPECT_EQ(s->GetCapacity(), 4u);  // 2 * (0 + 2)
    EXPECT_EQ(Data(*s), (std::vector<uint8_t>{0x02, 0x01}));
    s->Release();
}

// A large size costs no memory until bytes are written: the zeroed block
// behind it comes from the system's untouched pages.
TEST(CStream, LargeSizeCostsNoMemoryUntilWritten) {
    if (process_stats::kSanitized)
        GTEST_SKIP() << "the sanitizers' allocators and shadow memory blur the resident size";
    const uint32_t kSize = 64u << 20;
    Stream s;
    const long before = process_stats::ResidentKiB();
    ASSERT_GT(before, 0);
    s->SetSize(kSize);
    ASSERT_EQ(s->GetSize(), kSize);
    const long grownKiB = process_stats::ResidentKiB() - before;
    // A quarter of 65536 KiB is 16384, which leaves room for unrelated growth, while zeroing by
    // hand would have touched at least the whole 65536.
    EXPECT_LT(grownKiB, long{kSize / 1024} / 4) << "the block was touched to zero it";
    // Read after the measurement, since the access itself can bring in a page. It shows that the
    // untouched end still reads as zero.
    EXPECT_EQ(s->GetBuffer()[kSize - 1], 0);
}

}  // namespace
