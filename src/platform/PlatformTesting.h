// Controls for tests: failure injection, fixtures and counters of the stand-ins.
// Not for plugin code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform_testing {

// Windows Sockets start-up.
void FailNextStartup(int error);   // the next WSAStartup answers `error`
void FailEveryStartup(int error);  // every WSAStartup answers `error` until ResetStartup
void ResetStartup();               // no failure injected, not started, count 0
int StartupCalls();                // WSAStartup calls since the last ResetStartup

// Live objects, to check that nothing leaks.
std::size_t LiveSockets();        // handles not yet closed
std::size_t OpenDescriptors();    // system sockets not yet released (a record outlives its handle
                                  // while a call on another thread still uses it)
std::size_t LiveEvents();         // event objects not yet closed
std::size_t OpenKeys();           // registry handles not yet closed
std::size_t LivePorts();          // completion ports not yet released (an associated socket keeps its port)
int PortWaiters(void* port);      // threads inside GetQueuedCompletionStatusEx on this port
int WaitingThreads(void* event);  // threads inside WSAWaitForMultipleEvents on this event
// Returns from kernel waits inside WSAWaitForMultipleEvents, to show that a wait sleeps.
std::uint64_t KernelWaits();

// Datagram sends. While blocked, every sendto on a datagram socket answers
// WSAEWOULDBLOCK and sends nothing, as a full send buffer would.
void BlockDatagramSends(bool blocked);
int BlockedDatagramSends();            // sendto calls refused so, since the last BlockDatagramSends
std::uint64_t DatagramReceiveCalls();  // recvfrom calls on datagram sockets so far

// Windows-like looseness the stand-in otherwise avoids, off by default.
// Handles: a new socket takes the lowest free handle value, as a closed one's
// value is given out again at once on Windows.
void ReuseHandles(bool on);
// FD_CLOSE is recorded as soon as the peer's close arrives, while bytes sent
// before it may still wait to be received.
void ReportCloseEarly(bool on);

// Registry contents.
struct RegistryValue {
    std::string name;
    std::uint32_t type;  // REG_SZ or REG_MULTI_SZ (or any other type, raw)
    std::string data;    // raw bytes as stored, terminating NULs included

    static RegistryValue String(std::string name, const std::string& text);
    static RegistryValue MultiString(std::string name, const std::vector<std::string>& texts);
};

struct RegistryKey {
    std::string name;
    std::vector<RegistryValue> values;
    std::vector<RegistryKey> subkeys;
};

// Replaces the whole of HKEY_LOCAL_MACHINE; `root.name` is ignored. Open handles
// keep naming their paths and see the new contents.
void ReplaceRegistry(const RegistryKey& root);
// Back to the tree made from this machine's live adapters, read afresh each
// time a key is opened below HKEY_LOCAL_MACHINE.
void RestoreLiveRegistry();

// Adapter scan.
struct AdapterAddress {
    std::string address;  // dotted IPv4
    std::string mask;     // dotted IPv4
};

struct Adapter {
    std::string name;
    bool loopback = false;
    std::vector<AdapterAddress> addresses;
    std::string gateway;     // empty: no default route through this adapter
    std::string nameServer;  // empty: none known
};

// The HKEY_LOCAL_MACHINE tree of SYSTEM\CurrentControlSet\Services\Tcpip\Parameters
// whose Adapters key holds `links` (each an adapter's IpConfig path below
// Services) and whose Interfaces key holds `configs`.
RegistryKey AdapterTree(std::vector<RegistryKey> links, std::vector<RegistryKey> configs);
// The key of an adapter below Adapters and Interfaces: a GUID-like name made
// from its interface name, the same for the same name.
std::string AdapterKey(const std::string& name);
// The HKEY_LOCAL_MACHINE tree made from `adapters` (loopback adapters left out).
RegistryKey BuildAdapterTree(const std::vector<Adapter>& adapters);
// Replaces the registry with BuildAdapterTree(adapters).
void UseAdapters(const std::vector<Adapter>& adapters);
// This machine's IPv4 adapters as the default tree reads them.
std::vector<Adapter> LiveAdapters();
// Parsers of the system files the live scan reads, given their text.
// Default gateways per interface from /proc/net/route: pairs (interface, dotted gateway).
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string& routeText);
// The first IPv4 name server of a resolv.conf text, or empty.
std::string ParseFirstNameServer(const std::string& resolvText);

// ICMP sockets. While refused, socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) acts as
// for a process without the right to raw sockets: it falls back to the
// system's echo socket where allowed, else fails with WSAEACCES.
void RefuseRawIcmpSockets(bool refuse);
std::size_t LiveEchoSockets();  // raw ICMP sockets served by echo sockets, not yet released

// Multimedia timer.
void SetTimerNow(std::uint32_t value);  // timeGetTime reads `value` now and counts on from there
void ResetTimer();                      // back to milliseconds since the system started

}  // namespace platform_testing
