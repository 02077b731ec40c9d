#include "tcp/TSBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AllocationControl.h"

namespace {

std::string Held(const TSBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize()); }

// The endpoint's own pattern: grow to exactly the size needed, copy, extend.
void AppendByHand(TSBuffer& b, const std::string& bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    if (b.GetSize() + n > b.GetCapacity()) { ASSERT_TRUE(b.SetCapacity(b.GetSize() + n)); }
    std::memcpy(b.GetEnd(), bytes.data(), n);
    b.SetSize(b.GetSize() + n);
}

TEST(TSBuffer, AppendsGrowExactlyAndConsumingMovesTheRestDown) {
    TSBuffer b(0);
    EXPECT_EQ(b.GetData(), nullptr);
    AppendByHand(b, "abc");
    EXPECT_EQ(b.GetCapacity(), 3u);
    ASSERT_TRUE(b.Append("de", 2));
    EXPECT_EQ(b.GetCapacity(), 5u);
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    EXPECT_TRUE(b.Remove(kRemoveFromFront, 2));
    EXPECT_EQ(Held(b), "cde");
    EXPECT_EQ(b.GetFreeSpace(), 2u);
    EXPECT_EQ(b.GetEnd(), b.GetData() + 3);
}

TEST(TSBuffer, SetCapacityKeepsTheFrontAndReplacesTheBlockOnlyOnChange) {
    TSBuffer b(16);
    ASSERT_TRUE(b.Append("abcdef", 6));
    const uint8_t* block = b.GetData();
    EXPECT_TRUE(b.SetCapacity(16));
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(Held(b), "abcdef");

    EXPECT_TRUE(b.SetCapacity(4));
    EXPECT_EQ(Held(b), "abcd");
    EXPECT_EQ(b.GetFreeSpace(), 0u);

    EXPECT_TRUE(b.SetCapacity(0));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetFreeSpace(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);
    ASSERT_TRUE(b.Append("z", 1));
    EXPECT_EQ(Held(b), "z");
}

TEST(TSBuffer, SetSizeIsClampedToTheCapacity) {
    TSBuffer b(8);
    b.SetSize(20);
    EXPECT_EQ(b.GetSize(), 8u);
    EXPECT_EQ(b.GetFreeSpace(), 0u);
}

TEST(TSBuffer, RemoveByModeAndCount) {
    struct Case {
        uint8_t mode;
        uint32_t count;
        bool result;
        const char* left;
    };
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

TEST(TSBuffer, FailedGrowthLeavesTheBufferAsItWasAndSaysSo) {
    if (!alloc::Available()) GTEST_SKIP() << "allocation control is not available under this sanitizer";
    TSBuffer b(4);
    ASSERT_TRUE(b.Append("abcd", 4));
    const uint8_t* block = b.GetData();
    {
        alloc::ScopedFailure fail;
        EXPECT_FALSE(b.SetCapacity(100));
        EXPECT_FALSE(b.Append("e", 1));
        TSBuffer none(16384);
        EXPECT_EQ(none.GetCapacity(), 0u);
        EXPECT_EQ(none.GetFreeSpace(), 0u);
    }
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(b.GetCapacity(), 4u);
    EXPECT_EQ(Held(b), "abcd");
}

TEST(TSBuffer, AppendBeyondThirtyTwoBitsIsRefusedWithoutAllocating) {
    TSBuffer b(4);
    ASSERT_TRUE(b.Append("ab", 2));
    alloc::ResetLargestNothrowRequest();
    EXPECT_FALSE(b.Append("x", UINT32_MAX - 1));
    if (alloc::Available()) { EXPECT_EQ(alloc::LargestNothrowRequest(), 0u); }
    EXPECT_EQ(Held(b), "ab");
    EXPECT_TRUE(b.Append(nullptr, 0));
    EXPECT_EQ(Held(b), "ab");
}

}  // namespace
