// Names and addresses a script gives, as the zero-terminated text that
// inet_addr and the resolver take. A host string may hold zero bytes; one
// inside would end that text early, so "localhost\0.evil.example" would be
// looked up as "localhost". Such a text is refused instead, as a bad address.
#pragma once

#include <string>

#include "platform/WinSock2.h"

// The text to look up, or false when the given text must be refused. Two
// forms with zero bytes are kept, since scripts pass them on as they got
// them and nothing is hidden behind the zero: zero bytes at the end only
// ("127.0.0.1\0", a zero-padded field), which end the text; and a list of
// dotted addresses in the registry's form ("10.0.0.5\0" "10.0.0.6\0\0", as
// NetworkInterface.IPAddress answers it), which reads as its first address.
bool AddressText(const std::string& given, std::string* text);

// A dotted address (no lookup) in network order; INADDR_NONE when the text
// is not one, as inet_addr answers, and when AddressText refuses it.
win32::u_long ParseDottedAddress(const std::string& given);
