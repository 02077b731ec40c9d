// Internal: the safety net of test runs. With TAVREL_GUARD_NETNS set to the
// network namespace a test runner recorded (the text of /proc/self/ns/net
// there, e.g. "net:[4026531840]"), a process still in that namespace that
// connects, sends or pings outside 127.0.0.0/8, or looks up a name or address
// the hosts file does not answer, is stopped at once with a message naming
// the destination, before anything is sent. A process in a namespace of its
// own, and a run without the variable, are untouched. Only the Linux
// stand-in reads the variable; the plugin proper reads none.
#pragma once

#include <cstdint>

namespace win32::detail {

// The name of the environment variable.
inline constexpr const char* kGuardVariable = "TAVREL_GUARD_NETNS";

// `address` in network order; `what` says which call ("connect", "send").
void GuardDestination(std::uint32_t address, const char* what);
// A name about to be looked up (not a dotted address).
void GuardNameLookup(const char* name);
// An address about to be looked up by the resolver (network order).
void GuardAddressLookup(std::uint32_t address);

}  // namespace win32::detail
