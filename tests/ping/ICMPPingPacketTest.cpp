// The echo packet, the checksum, the reading of replies and the window of
// requests a run keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datagram/ICMPPingPacket.h"
#include "datagram/ICMPPingProbes.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(InternetChecksum, KnownVectors) {
    struct Case {
        Bytes bytes;
        uint16_t expected;
    };
    const Case cases[] = {
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},  // RFC 1071's example
        {{}, 0xFFFF},
        {{0x00, 0x00}, 0xFFFF},
        {{0xFF, 0xFF}, 0x0000},
        {{0x01}, 0xFEFF},  // an odd last byte is a high byte
        {{0x12, 0x34, 0x56}, static_cast<uint16_t>(~(0x1234 + 0x5600))},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},  // 0x1FFFF: the first fold carries again
        {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
         0xB861},  // a textbook IPv4 header
    };
    for (const Case& c : cases) EXPECT_EQ(InternetChecksum(c.bytes.data(), c.bytes.size()), c.expected);
}

Bytes Request(int32_t identifier, int64_t sequence) {
    Bytes packet(kEchoPacketSize);
    FillEchoRequest(packet.data(), identifier, sequence);
    return packet;
}

TEST(EchoRequest, BytesAreAsOnTheWire) {
    Bytes packet = Request(0x1234, 0x0102);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 0x12);
    EXPECT_EQ(packet[5], 0x34);
    EXPECT_EQ(packet[6], 0x01);
    EXPECT_EQ(packet[7], 0x02);
    for (int k = 0; k < 48; ++k) EXPECT_EQ(packet[8 + k], k);
    // Stored high byte first; the whole message then sums to zero.
    Bytes zeroed = packet;
    zeroed[2] = zeroed[3] = 0;
    const uint16_t sum = InternetChecksum(zeroed.data(), zeroed.size());
    EXPECT_EQ(packet[2], sum >> 8);
    EXPECT_EQ(packet[3], sum & 0xFF);
    EXPECT_EQ(InternetChecksum(packet.data(), packet.size()), 0);
    // Only the low 16 bits of identifier and sequence go out.
    Bytes wide = Request(0x12345678, 0x10003);
    EXPECT_EQ(wide[4], 0x56);
    EXPECT_EQ(wide[5], 0x78);
    EXPECT_EQ(wide[6], 0x00);
    EXPECT_EQ(wide[7], 0x03);
}

// A reply as the plugin's request would be answered: type 0, the checksum
// redone, behind an IPv4 header of the given length.
Bytes Reply(int32_t identifier, uint16_t sequence, size_t headerLength) {
    Bytes message = Request(identifier, sequence);
    message[0] = 0;
    message[2] = message[3] = 0;
    uint16_t sum = InternetChecksum(message.data(), message.size());
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
    Bytes datagram(headerLength, 0);
    if (headerLength > 0) datagram[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

TEST(EchoReply, OnlyAWellFormedReplyToOurIdentifierIsRead) {
    struct Case {
        const char* what;
        Bytes datagram;
        bool read;
    };
    auto with = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    const Bytes good = Reply(7, 3, 20);
    const Case cases[] = {
        {"plain reply", good, true},
        {"longest header", Reply(7, 3, 60), true},
        {"no header at all", Reply(7, 3, 0), true},
        {"other identifier", Reply(8, 3, 20), false},
        {"request, not reply", with(good, 20, 8), false},
        {"code not 0", with(good, 21, 1), false},
        {"checksum off", with(good, 22, static_cast<uint8_t>(good[22] ^ 1)), false},
        {"payload changed", with(good, 40, 0xEE), false},
        {"one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"header longer than the datagram", with(Bytes(good.begin(), good.begin() + 30), 0, 0x4F), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        uint16_t sequence = 0;
        EXPECT_EQ(ReadEchoReply(c.datagram.data(), c.datagram.size(), 7, &sequence), c.read) << c.what;
        if (c.read) { EXPECT_EQ(sequence, 3) << c.what; }
    }
    uint16_t sequence = 0;
    EXPECT_TRUE(ReadEchoReply(Reply(65543, 3, 20).data(), 76, 7 + 65536, &sequence));
}

// Which pinger a datagram is for, read before any other check.
TEST(EchoReply, IdentifierOfAnyEchoReply) {
    const Bytes good = Reply(7, 3, 20);
    uint16_t identifier = 0;
    EXPECT_TRUE(EchoReplyIdentifier(good.data(), good.size(), &identifier));
    EXPECT_EQ(identifier, 7);
    EXPECT_TRUE(EchoReplyIdentifier(Reply(0xBEEF, 3, 60).data(), 60 + kEchoPacketSize, &identifier));
    EXPECT_EQ(identifier, 0xBEEF);
    Bytes request = good;
    request[20] = 8;
    EXPECT_FALSE(EchoReplyIdentifier(request.data(), request.size(), &identifier));
    EXPECT_FALSE(EchoReplyIdentifier(good.data(), 27, &identifier));  // the identifier cut short
    EXPECT_FALSE(EchoReplyIdentifier(good.data(), 0, &identifier));
}

TEST(ProbeWindow, MatchesSentRequestsOnly) {
    ProbeWindow window(false);
    int64_t dropped = 0;
    EXPECT_EQ(window.Match(1), 0);
    ASSERT_TRUE(window.Add(100, &dropped));
    ASSERT_TRUE(window.Add(200, &dropped));
    EXPECT_EQ(window.Match(1), 1);
    EXPECT_EQ(window.Match(2), 2);
    EXPECT_EQ(window.Match(3), 0);  // not sent yet
    EXPECT_EQ(window.Match(0), 0);
    EXPECT_EQ(window.Find(1)->sentTime, 100u);
}

// Memory follows what can still be answered, not the run's length; the
// 16-bit sequence names the latest request that carries it.
TEST(ProbeWindow, KeepsHistoryAndWaitingRequestsOnly) {
    ProbeWindow window(false);
    int64_t dropped = 0;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(window.Add(static_cast<uint32_t>(i), &dropped));
        ASSERT_EQ(dropped, 0);
        if (i != 0) window.Find(window.Newest())->state = ProbeState::kAnswered;
    }
    // Request 1 still waits, so it holds the oldest end.
    EXPECT_NE(window.Find(1), nullptr);
    EXPECT_NE(window.Find(2), nullptr);
    window.Find(1)->state = ProbeState::kAnswered;
    ASSERT_TRUE(window.Add(3000, &dropped));
    EXPECT_EQ(window.Find(3001 - kLateReplyHistory), nullptr);
    EXPECT_NE(window.Find(3002 - kLateReplyHistory), nullptr);
    // Once nothing waits, only the history stays.
    ProbeWindow answered(false);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(answered.Add(0, &dropped));
        answered.Find(answered.Newest())->state = ProbeState::kFailed;
    }
    EXPECT_EQ(answered.Find(5000 - kLateReplyHistory), nullptr);
    EXPECT_NE(answered.Find(5000 - kLateReplyHistory + 1), nullptr);
}

TEST(ProbeWindow, AWaitingRequestPushedOutHasFailed) {
    ProbeWindow window(false);
    int64_t dropped = 0;
    for (int64_t i = 1; i <= kMaxKept; ++i) ASSERT_TRUE(window.Add(0, &dropped));
    EXPECT_EQ(dropped, 0);
    ASSERT_TRUE(window.Add(0, &dropped));
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(window.Find(1), nullptr);
    EXPECT_EQ(window.Match(0), kMaxKept + 1);  // request 65536 carries sequence 0
    EXPECT_EQ(window.Match(1), 0);             // request 1 is gone
    EXPECT_EQ(window.Match(2), 2);
}

TEST(ProbeWindow, ExpiresWaitingRequestsInOrderAcrossTheWrap) {
    ProbeWindow window(false);
    int64_t dropped = 0;
    ASSERT_TRUE(window.Add(0xFFFFFFF0u, &dropped));
    ASSERT_TRUE(window.Add(0xFFFFFFFAu, &dropped));
    ASSERT_TRUE(window.Add(5, &dropped));
    window.Find(2)->state = ProbeState::kAnswered;
    std::vector<int64_t> expired;
    window.ExpireWaiting(10, 15, [&](int64_t n) { expired.push_back(n); });
    EXPECT_EQ(expired, (std::vector<int64_t>{1}));  // 26 ms since; request 3: 5 ms
    window.ExpireWaiting(21, 15, [&](int64_t n) { expired.push_back(n); });
    EXPECT_EQ(expired, (std::vector<int64_t>{1, 3}));
    // A negative limit counts as 0: a request fails in the millisecond after it was sent.
    ASSERT_TRUE(window.Add(999, &dropped));
    window.ExpireWaiting(999, -1, [&](int64_t n) { expired.push_back(n); });
    EXPECT_EQ(expired, (std::vector<int64_t>{1, 3}));
    window.ExpireWaiting(1000, -1, [&](int64_t n) { expired.push_back(n); });
    EXPECT_EQ(expired, (std::vector<int64_t>{1, 3, 4}));
    window.ExpireWaiting(1000, INT32_MIN, [&](int64_t n) { expired.push_back(n); });
    EXPECT_EQ(expired.size(), 3u);
}

TEST(ProbeWindow, ContinuousRunKeepsOnlyTheRequestOutNow) {
    ProbeWindow window(true);
    int64_t dropped = 0;
    ASSERT_TRUE(window.Add(1, &dropped));
    window.Find(1)->state = ProbeState::kFailed;
    ASSERT_TRUE(window.Add(2, &dropped));
    EXPECT_EQ(window.Find(1), nullptr);
    EXPECT_EQ(window.Match(1), 0);
    EXPECT_EQ(window.Match(2), 2);
}

}  // namespace
