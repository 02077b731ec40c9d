// ICMP echo messages as a pinger sends and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kEchoPacketSize = 56;    // what a request holds; the system adds the IPv4 header
inline constexpr int kReplyBufferSize = 116;  // the longest IPv4 header (60 bytes) and a reply
inline constexpr int kEchoPayloadSize = kEchoPacketSize - 8;

// The Internet checksum (RFC 1071): 16-bit words read high byte first, an odd
// last byte as the high byte of a word, the sum folded and complemented.
uint16_t InternetChecksum(const uint8_t* bytes, size_t n);

// An echo request: type 8, code 0, the low 16 bits of identifier and
// sequence, payload bytes 0 to 47, then its checksum.
void FillEchoRequest(uint8_t packet[kEchoPacketSize], int32_t identifier, int64_t sequence);

// A received datagram (its IPv4 header in front, of the length its first
// byte gives): true when it holds a well-formed echo reply to a request of
// `identifier`, whose 16-bit sequence number is then stored.
bool ReadEchoReply(const uint8_t* datagram, size_t n, int32_t identifier, uint16_t* sequence);

// The identifier of an echo reply (IPv4 header in front), before any other
// check: which pinger the datagram is for. False for anything else.
bool EchoReplyIdentifier(const uint8_t* datagram, size_t n, uint16_t* identifier);
