// Drives a ping run's request window with sends, time-outs and received
// datagrams made from the input: arbitrary bytes, with or without an IPv4
// header of any length, and replies to the run's requests, intact or with
// one byte changed. A datagram may count as an answer only when it is a
// well-formed echo reply, by an independent reading, to a request of this
// run that was sent and is still kept; one that is and names a request of
// the recent history must count.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram/ICMPPingPacket.h"
#include "datagram/ICMPPingProbes.h"

namespace {

[[noreturn]] void Fail(const char* what, int step) {
    std::fprintf(stderr, "ping_reply_fuzzer: %s (step %d)\n", what, step);
    std::abort();
}

// The checksum the slow way: the 16-bit words summed without folding on the way.
bool ChecksumHolds(const uint8_t* message) {
    uint64_t sum = 0;
    for (int i = 0; i < kEchoPacketSize; i += 2) {
        if (i == 2) continue;
        sum += static_cast<uint64_t>(message[i]) * 256 + message[i + 1];
    }
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return ((~sum) & 0xFFFF) == static_cast<uint64_t>(message[2]) * 256 + message[3];
}

struct Reading {
    bool wellFormed = false;
    uint16_t sequence = 0;
};

Reading ReadIndependently(const std::vector<uint8_t>& d, int32_t identifier) {
    Reading r;
    if (d.empty()) return r;
    const size_t header = (d[0] % 16) * 4u;
    if (d.size() < header + kEchoPacketSize) return r;
    const uint8_t* m = d.data() + header;
    r.wellFormed = m[0] == 0 && m[1] == 0 && m[4] == ((identifier >> 8) & 0xFF) && m[5] == (identifier & 0xFF) &&
                   ChecksumHolds(m);
    r.sequence = static_cast<uint16_t>(m[6] * 256 + m[7]);
    return r;
}

std::vector<uint8_t> ReplyTo(int32_t identifier, int64_t sequence) {
    std::vector<uint8_t> m(kEchoPacketSize);
    FillEchoRequest(m.data(), identifier, sequence);
    m[0] = 0;
    m[2] = m[3] = 0;
    const uint16_t sum = InternetChecksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

std::vector<uint8_t> Datagram(FuzzedDataProvider& in, int32_t identifier, int64_t newest) {
    std::vector<uint8_t> d;
    const int form = in.ConsumeIntegralInRange(0, 3);
    if (form == 0) return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
    // A header of any length its first byte can give, contents arbitrary.
    const int words = in.ConsumeIntegralInRange(0, 15);
    d = in.ConsumeBytes<uint8_t>(static_cast<size_t>(words) * 4);
    d.resize(static_cast<size_t>(words) * 4);
    if (!d.empty()) d[0] = static_cast<uint8_t>((d[0] & 0xF0) | words);
    std::vector<uint8_t> rest;
    if (form == 1) {
        rest = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 120));
    } else {
        const int64_t back = in.ConsumeIntegralInRange<int64_t>(-2, 70000);
        rest = ReplyTo(in.ConsumeBool() ? identifier : in.ConsumeIntegral<int32_t>(), newest - back);
        if (form == 3 && !rest.empty()) {
            rest[in.ConsumeIntegralInRange<size_t>(0, rest.size() - 1)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
        }
        if (in.ConsumeBool()) rest.resize(in.ConsumeIntegralInRange<size_t>(0, rest.size() + 8));
    }
    d.insert(d.end(), rest.begin(), rest.end());
    if (d.empty() && words == 0 && form != 1) d.push_back(0);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool continuous = in.ConsumeBool();
    const int32_t identifier = in.ConsumeIntegral<int32_t>();
    ProbeWindow window(continuous);
    uint32_t now = in.ConsumeIntegral<uint32_t>();
    for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0: {  // a burst of requests out
                const int n = in.ConsumeIntegralInRange(1, in.ConsumeBool() ? 3000 : 3);
                for (int i = 0; i < n; ++i) {
                    int64_t dropped = 0;
                    if (!window.Add(now, &dropped)) Fail("add", step);
                    if (dropped && dropped != window.Newest() - kMaxKept) Fail("dropped", step);
                }
                break;
            }
            case 1: {
                now += in.ConsumeIntegralInRange<uint32_t>(0, 5000);
                const int32_t timeout = in.ConsumeIntegralInRange<int32_t>(-1, 3000);
                window.ExpireWaiting(now, timeout, [&](int64_t number) {
                    const ProbeSlot* slot = window.Find(number);
                    if (!slot || !MoreThan(now, slot->sentTime, timeout)) Fail("expired early", step);
                });
                break;
            }
            default: {
                const std::vector<uint8_t> d = Datagram(in, identifier, window.Newest());
                const int64_t number = AnsweredRequest(window, d.data(), d.size(), identifier, continuous);
                const Reading reading = ReadIndependently(d, identifier);
                if (number != 0) {
                    if (!reading.wellFormed) Fail("counted a malformed datagram", step);
                    if (static_cast<uint16_t>(number) != reading.sequence) Fail("wrong request", step);
                    if (number < 1 || number > window.Newest() || !window.Find(number))
                        Fail("not a kept request", step);
                    if (continuous && number != window.Newest()) Fail("not the request out now", step);
                    window.Find(number)->state = ProbeState::kAnswered;
                } else if (reading.wellFormed && window.Newest() > 0) {
                    const int64_t newest = window.Newest();
                    const int64_t named = newest -
                                          static_cast<uint16_t>(static_cast<uint64_t>(newest) - reading.sequence);
                    const int64_t recent = continuous ? newest : newest - kLateReplyHistory + 1;
                    if (named >= 1 && named >= recent) Fail("ignored a reply to a recent request", step);
                }
            }
        }
        if (window.Newest() - window.Oldest() + 1 > kMaxKept) Fail("window too wide", step);
        if (continuous && window.Newest() > 0 && window.Oldest() != window.Newest())
            Fail("continuous keeps more", step);
    }
    return 0;
}
