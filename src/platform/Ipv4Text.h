// Internal: the address forms inet_addr accepts.
#pragma once

#include <cstdint>

namespace win32::detail {

// a, a.b, a.b.c or a.b.c.d, each part decimal, octal (leading 0) or hexadecimal
// (0x); the address in host order. False for anything else.
bool ParseIpv4(const char* text, std::uint32_t& address);

}  // namespace win32::detail
