// Test payloads: bytes that look random and follow from a seed, so that a
// stream or datagram that arrives cut, reordered or damaged does not match.
// Shared by the TCP and UDP suites; standard headers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_pattern {

// n bytes of a xorshift sequence started from `seed`.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

}  // namespace test_pattern
