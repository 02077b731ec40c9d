/*
 * Checks a byte buffer whose capacity is only a limit: up to kFloor bytes can be held without a
 * block, and memory past that is taken when needed and counted by BlockBytes(). Three figures are
 * kept apart throughout: the size held, the free space up to the capacity, and the room that can
 * be written now without growing. Bytes enter through Append, or through Reserve, a write at
 * GetEnd and then SetSize; they leave through Remove or a smaller SetCapacity. AllocationControl
 * makes allocations fail or records their size, to show what happens when growth is refused.
 */
#include "tcp/TSBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AllocationControl.h"

namespace {

constexpr uint32_t kFloor = TSBuffer::kFloor;

std::string Held(const TSBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize()); }

// Bytes of blocks held by buffers made since the fixture began.
class TSBufferTest : public ::testing::Test {
protected:
    long BlockBytes() const { return static_cast<long>(TSBuffer::BlockBytes()) - baseline_; }

private:
    // Taken when the fixture is built, before the test body makes a buffer. It is signed so that a
    // count falling below the start shows as negative instead of wrapping.
    long baseline_ = static_cast<long>(TSBuffer::BlockBytes());
};

// The endpoint's receive: room reserved in the free space, bytes written at
// the end, the size extended.
void ReceiveByHand(TSBuffer& b, const std::string& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    ASSERT_LE(n, b.GetFreeSpace());
    // Reserve has to come before GetEnd, since growing can move the bytes, and before SetSize,
    // which cuts the size to the room. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_TRUE(b.Reserve(n));
    ASSERT_GE(b.GetRoom(), n);
    std::memcpy(b.GetEnd(), bytes.data(), n);
    b.SetSize(b.GetSize() + n);
}

TEST_F(TSBufferTest, AppendsGrowTheCapacityExactlyAndConsumingMovesTheRestDown) {
    TSBuffer b(0);
    ASSERT_TRUE(b.Append("abc", 3));
    EXPECT_EQ(b.GetCapacity(), 3u);
    ASSERT_TRUE(b.Append("de", 2));
    EXPECT_EQ(b.GetCapacity(), 5u);
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    EXPECT_EQ(b.GetRoom(), 0u);
    // Removal turns into free space under an unchanged capacity: of 5 bytes 2 go, so 3 are held, 2
    // are free and the end sits 3 past the data.
    EXPECT_TRUE(b.Remove(kRemoveFromFront, 2));
    EXPECT_EQ(Held(b), "cde");
    EXPECT_EQ(b.GetFreeSpace(), 2u);
    EXPECT_EQ(b.GetEnd(), b.GetData() + 3);
    EXPECT_EQ(BlockBytes(), 0) << "a few bytes fit in the floor";

    // Past the floor and the capacity, the block is exactly what is held.
    const std::string more(kFloor, 'x');
    // Append may raise the capacity, which Reserve never does: 3 held plus kFloor passes the
    // capacity of 5, and the total is 3 bytes more than the floor can hold, so a block is needed.
    ASSERT_TRUE(b.Append(more.data(), kFloor));
    EXPECT_EQ(b.GetCapacity(), kFloor + 3);
    EXPECT_EQ(BlockBytes(), kFloor + 3);
    EXPECT_EQ(Held(b), "cde" + more);
}

TEST_F(TSBufferTest, SetCapacityKeepsTheFrontAndAnEmptyBufferHoldsNoBlock) {
    TSBuffer b(4096);
    ASSERT_TRUE(b.Append("abcdef", 6));
    const uint8_t* floor = b.GetData();
    // Setting the capacity it already has must not move the bytes, so pointers taken earlier stay
    // good.
    EXPECT_TRUE(b.SetCapacity(4096));
    EXPECT_EQ(b.GetData(), floor);

    // A larger capacity is had at once, and holds the bytes.
    EXPECT_TRUE(b.SetCapacity(8192));
    EXPECT_EQ(BlockBytes(), 8192);
    EXPECT_EQ(Held(b), "abcdef");
    EXPECT_EQ(b.GetRoom(), 8192u - 6);

    // Shrinking below the size cuts the tail: 4 of 6 bytes stay, "ef" is lost, and size equals
    // capacity, which leaves no free space.
    EXPECT_TRUE(b.SetCapacity(4));
    EXPECT_EQ(Held(b), "abcd");
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    EXPECT_EQ(BlockBytes(), 0) << "what is kept fits in the floor";

    EXPECT_TRUE(b.SetCapacity(0));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    // With nothing held, even a capacity far past the floor allocates nothing; the 8192 above took
    // its block at once because 6 bytes were held.
    EXPECT_TRUE(b.SetCapacity(100000));
    EXPECT_EQ(b.GetCapacity(), 100000u);
    EXPECT_EQ(BlockBytes(), 0) << "an empty buffer gives the block back";
    ASSERT_TRUE(b.Append("z", 1));
    EXPECT_EQ(Held(b), "z");
}

TEST_F(TSBufferTest, SetSizeIsClampedToTheCapacityAndTheRoom) {
    struct Case {
        uint32_t capacity;
        uint32_t reserved;
        uint32_t size;
        uint32_t expected;
    };
    // The lower of capacity and room wins. In the second row the capacity would allow 16384, but
    // nothing was reserved, so 20000 is cut to the floor. The last row needs a floor below 600: a
    // larger one would serve the reserve itself and cut 700 to kFloor.
    const Case cases[] = {
        {8, 0, 20, 8},
        {16384, 0, 20000, kFloor},
        {16384, 16384, 20000, 16384},
        {16384, 600, 700, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.reserved << "/" << c.size);
        TSBuffer b(c.capacity);
        ASSERT_TRUE(b.Reserve(c.reserved));
        b.SetSize(c.size);
        EXPECT_EQ(b.GetSize(), c.expected);
        EXPECT_EQ(b.GetFreeSpace(), c.capacity - c.expected);
    }
}

// How far a reserve grows the block: never past the capacity, doubling
// inside it, to the whole free space when asked for it.
TEST_F(TSBufferTest, ReserveGrowsTowardsTheCapacity) {
    struct Case {
        uint32_t capacity;
        uint32_t held;
        uint32_t count;
        long block;     // expected, 0: the floor still serves
        uint32_t room;  // expected
    };
    // With 300 held and 600 asked, 900 bytes are needed and the block becomes 2 * kFloor, so
    // kFloor must be at least 450 for that row. With a capacity of 700, the block stops at exactly
    // 700. With a capacity of 300, the floor serves but the room is still held to 300.
    const Case cases[] = {
        {16384, 0, 100, 0, kFloor},
        {16384, 0, kFloor, 0, kFloor},
        {16384, 0, kFloor + 1, 2 * kFloor, 2 * kFloor},
        {16384, kFloor, 16384 - kFloor, 16384, 16384 - kFloor},
        {16384, 300, 600, 2 * kFloor, 2 * kFloor - 300},
        {700, 300, 400, 700, 400},
        {300, 0, 300, 0, 300},
        {100, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.held << "/" << c.count);
        TSBuffer b(c.capacity);
        ReceiveByHand(b, std::string(c.held, 'h'));
        ASSERT_TRUE(b.Reserve(c.count));
        // Can be compared with one buffer's block because the buffer of the previous row is gone
        // by now.
        EXPECT_EQ(BlockBytes(), c.block);
        EXPECT_EQ(b.GetRoom(), c.room);
        EXPECT_LE(b.GetRoom(), b.GetFreeSpace());
        EXPECT_EQ(Held(b), std::string(c.held, 'h'));
    }
    EXPECT_EQ(BlockBytes(), 0) << "a buffer that goes gives its block back";
}

// A steady stream keeps its block; an empty, idle buffer gives it back.
TEST_F(TSBufferTest, KeepsItsBlockWhileInUseAndGivesItBackWhenEmpty) {
    TSBuffer b(16384);
    ReceiveByHand(b, std::string(kFloor, 'a'));
    ASSERT_TRUE(b.Reserve(b.GetFreeSpace()));
    ReceiveByHand(b, std::string(16384 - kFloor, 'b'));
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    const uint8_t* block = b.GetData();
    EXPECT_EQ(BlockBytes(), 16384);

    b.ReleaseIfEmpty();
    EXPECT_EQ(BlockBytes(), 16384) << "bytes are held";
    EXPECT_TRUE(b.Remove(kRemoveFromFront, 16384));
    EXPECT_EQ(b.GetRoom(), 16384u) << "consuming keeps the block";
    // Asks for all 16384 bytes again; the kept block already has that room, so the data pointer
    // must not change.
    ReceiveByHand(b, std::string(16384, 'c'));
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(BlockBytes(), 16384);

    EXPECT_TRUE(b.Remove(kRemoveFromFront, 16384));
    b.ReleaseIfEmpty();
    EXPECT_EQ(BlockBytes(), 0);
    EXPECT_EQ(b.GetCapacity(), 16384u);
    EXPECT_EQ(b.GetFreeSpace(), 16384u);
    EXPECT_EQ(b.GetRoom(), kFloor);
    ReceiveByHand(b, "d");
    EXPECT_EQ(Held(b), "d");
}

TEST_F(TSBufferTest, RemoveByModeAndCount) {
    struct Case {
        uint8_t mode;
        uint32_t count;
        bool result;
        const char* left;
    };
    // A count beyond the 5 bytes held is no error from the front: 6 empties the buffer. Mode 3
    // succeeds with a count of 6 but refuses 2 and removes nothing, and mode 0 is refused even
    // when the count covers everything.
    const Case cases[] = {
        {kRemoveFromFront, 0, true, "abcde"},
        {kRemoveFromFront, 5, true, ""},
        {kRemoveFromFront, 6, true, ""},
        {kRemoveFromBack, 2, true, "abc"},
        {3, 6, true, ""},
        {3, 2, false, "abcde"},
        {0, 5, false, "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.mode} << "/" << c.count);
        TSBuffer b(8);
        ASSERT_TRUE(b.Append("abcde", 5));
        EXPECT_EQ(b.Remove(c.mode, c.count), c.result);
        EXPECT_EQ(Held(b), c.left);
        EXPECT_EQ(b.GetCapacity(), 8u);
    }
}

TEST_F(TSBufferTest, FailedGrowthLeavesTheBufferAsItWasAndSaysSo) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    const std::string full(kFloor, 'f');
    const std::string grown(2 * kFloor, 'g');
    // One content fills the floor and the other needs a block, so a failed growth is tried from
    // both kinds of storage.
    for (const std::string* held : {&full, &grown}) {
        SCOPED_TRACE(held->size());
        TSBuffer b(16384);
        ASSERT_TRUE(b.Append(held->data(), static_cast<uint32_t>(held->size())));
        const uint8_t* data = b.GetData();
        const uint32_t room = b.GetRoom();
        const long block = BlockBytes();
        const std::string more(room + 1, 'e');
        {
            alloc::ScopedFailure fail;
            EXPECT_FALSE(b.SetCapacity(20000));
            // One byte more than the room is the smallest request that forces growth.
            EXPECT_FALSE(b.Append(more.data(), room + 1));
            EXPECT_FALSE(b.Reserve(room + 1));
            EXPECT_TRUE(b.Reserve(room)) << "room there is needs nothing";
            // A new buffer needs no memory until bytes come.
            long blocks = alloc::LiveNothrowBlocks();
            TSBuffer none(16384);
            EXPECT_EQ(alloc::LiveNothrowBlocks(), blocks);
            EXPECT_EQ(none.GetCapacity(), 16384u);
            EXPECT_EQ(none.GetRoom(), kFloor);
        }
        EXPECT_EQ(b.GetData(), data);
        EXPECT_EQ(b.GetCapacity(), 16384u);
        EXPECT_EQ(b.GetRoom(), room);
        EXPECT_EQ(BlockBytes(), block);
        EXPECT_EQ(Held(b), *held);
    }
}

TEST_F(TSBufferTest, AppendBeyondThirtyTwoBitsIsRefusedWithoutAllocating) {
    TSBuffer b(4);
    ASSERT_TRUE(b.Append("ab", 2));
    alloc::ResetLargestNothrowRequest();
    // 2 held plus UINT32_MAX - 1 is 4294967296, which wraps to 0 in 32 bits and would look as if
    // it fitted. The refusal must also come before any copying, as the source is nowhere near that
    // long.
    EXPECT_FALSE(b.Append("x", UINT32_MAX - 1));
    if (alloc::Available()) { EXPECT_EQ(alloc::LargestNothrowRequest(), 0u); }
    EXPECT_EQ(Held(b), "ab");
    EXPECT_TRUE(b.Append(nullptr, 0));
    EXPECT_EQ(Held(b), "ab");
}

}  // namespace
