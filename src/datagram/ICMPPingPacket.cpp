/*
 * Builds the echo requests a pinger sends and checks the datagrams that come back. Both directions
 * share the high-byte-first helpers and one checksum routine, so they agree on byte order. A
 * receiver can take the identifier alone to pick the pinger, then have the whole reply checked
 * against that pinger's identifier.
 */
#include "datagram/ICMPPingPacket.h"

#include <cstring>

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Write16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) sum += Read16(bytes + i);
    if (i < n) sum += static_cast<uint32_t>(bytes[i]) << 8;
    // Two folds suffice: a sum of 0x1FFFF becomes 0x10000, then 0x10001, whose low half 0x0001 is
    // complemented to 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

void FillEchoRequest(uint8_t packet[kEchoPacketSize], int32_t identifier, int64_t sequence) {
    packet[0] = kEchoRequest;
    packet[1] = 0;
    Write16(packet + 2, 0);
    Write16(packet + 4, static_cast<uint32_t>(identifier));
    Write16(packet + 6, static_cast<uint32_t>(sequence));
    for (int k = 0; k < kEchoPayloadSize; ++k) packet[8 + k] = static_cast<uint8_t>(k);
    // Must come last: the sum covers every other field and needs its own field still zero.
    Write16(packet + 2, InternetChecksum(packet, kEchoPacketSize));
}

bool ReadEchoReply(const uint8_t* datagram, size_t n, int32_t identifier, uint16_t* sequence) {
    if (n == 0) return false;
    const size_t headerLength = 4u * (datagram[0] & 0x0F);
    // The first test keeps the unsigned subtraction from wrapping. A first byte of 0x45 means 20
    // header bytes, so 76 are needed.
    if (n < headerLength || n - headerLength < static_cast<size_t>(kEchoPacketSize)) return false;
    const uint8_t* message = datagram + headerLength;
    if (message[0] != kEchoReply || message[1] != 0) return false;
    if (Read16(message + 4) != static_cast<uint16_t>(identifier)) return false;
    // The checksum covers the 56 bytes a reply to our request holds.
    uint8_t copy[kEchoPacketSize];
    std::memcpy(copy, message, sizeof copy);
    const uint16_t stored = Read16(copy + 2);
    Write16(copy + 2, 0);
    if (InternetChecksum(copy, sizeof copy) != stored) return false;
    *sequence = Read16(message + 6);
    return true;
}

bool EchoReplyIdentifier(const uint8_t* datagram, size_t n, uint16_t* identifier) {
    if (n == 0) return false;
    const size_t headerLength = 4u * (datagram[0] & 0x0F);
    if (n < headerLength || n - headerLength < 8) return false;
    const uint8_t* message = datagram + headerLength;
    if (message[0] != kEchoReply) return false;
    *identifier = Read16(message + 4);
    return true;
}
