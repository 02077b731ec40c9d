// The stand-ins' test controls on Windows. A control a test uses only for its
// set-up or its leak counts does what Windows allows or nothing: live counts
// answer 0 (nothing to compare, nothing leaks), handle reuse is Windows' own
// behaviour already, and an early FD_CLOSE is made by reading ahead of the
// plugin (ReportCloseEarly, below). The registry fixture is written into the
// real registry and taken out again. Tests whose assertions need a control
// that Windows lacks are in tests/windows/not-under-wine.txt.
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformTesting.h"

namespace platform_testing {

void FailNextStartup(int) {}
void FailEveryStartup(int) {}
void ResetStartup() {}
int StartupCalls() { return 0; }

std::size_t LiveSockets() { return 0; }
std::size_t OpenDescriptors() { return 0; }
std::size_t LiveEvents() { return 0; }
std::size_t OpenKeys() { return 0; }
int WaitingThreads(void*) { return 0; }
std::uint64_t KernelWaits() { return 0; }

void BlockDatagramSends(bool) {}
int BlockedDatagramSends() { return 0; }
std::uint64_t DatagramReceiveCalls() { return 0; }

// Windows gives a closed handle's value out again: that is how it behaves anyway.
void ReuseHandles(bool) {}

namespace {

// Windows may report FD_CLOSE while bytes are still unread; Wine reports it
// only once the socket is drained. With the control on, this program takes a
// stream socket's bytes ahead of its reader whenever FD_READ is reported, so
// that the FD_CLOSE Wine then reports (or the end the read-ahead meets, then
// reported with FD_READ) comes while the reader has bytes still to receive.
// WSARecv hands those over first, then the error the read-ahead met, and
// records FD_READ again while the socket may hold more, as a receive does.
// The calls are caught in this program's import table: the plugin's code is
// linked into the test programs and calls through it. The plugin receives on
// streams only with WSARecv and never asks FIONREAD, so nothing else needs to
// count the bytes taken ahead.
using EnumFunction = int(WSAAPI*)(SOCKET, WSAEVENT, LPWSANETWORKEVENTS);
using RecvFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                                  LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using CloseFunction = int(WSAAPI*)(SOCKET);

extern "C" void* enumSlot asm("__imp__WSAEnumNetworkEvents@12");
extern "C" void* recvSlot asm("__imp__WSARecv@28");
extern "C" void* closeSlot asm("__imp__closesocket@4");

EnumFunction realEnum = nullptr;
RecvFunction realRecv = nullptr;
CloseFunction realClose = nullptr;
std::atomic<bool> reportCloseEarly{false};

struct ReadAhead {
    std::string bytes;         // taken from the socket, not yet handed to its reader
    WSAEVENT event = nullptr;  // the socket's event object, as last enumerated
    bool ended = false;        // the read-ahead met the peer's close or a failure
    int error = 0;             // the failure it met, for the reader after the bytes
    bool closeReported = false;
    bool readOwed = false;  // FD_READ to report with the next enumeration
};
// One lock for every tracked socket; the receives it covers never block, as
// sockets that report network events are non-blocking.
std::mutex readAheadMutex;
std::map<SOCKET, ReadAhead> readAheads;
constexpr std::size_t kReadAheadBound = 1 << 20;

bool IsStream(SOCKET s) {
    int type = 0;
    int length = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 && type == SOCK_STREAM;
}

// Takes what the socket holds now, up to the bound; the receives re-enable FD_READ.
void TakeAhead(SOCKET s, ReadAhead& ahead) {
    char chunk[4096];
    while (!ahead.ended && ahead.bytes.size() < kReadAheadBound) {
        WSABUF into{sizeof chunk, chunk};
        DWORD received = 0, flags = 0;
        if (realRecv(s, &into, 1, &received, &flags, nullptr, nullptr) != 0) {
            int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) break;
            ahead.error = error;
            ahead.ended = true;
        } else if (received == 0) {
            ahead.ended = true;
        }
        ahead.bytes.append(chunk, received);
    }
}

int WSAAPI EnumWithEarlyClose(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS events) {
    int rc = realEnum(s, event, events);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(readAheadMutex);
    auto found = readAheads.find(s);
    if (found == readAheads.end()) {
        if (!reportCloseEarly.load() || !(events->lNetworkEvents & FD_READ) || !IsStream(s)) return rc;
        found = readAheads.emplace(s, ReadAhead{}).first;
    }
    ReadAhead& ahead = found->second;
    ahead.event = event;
    if (ahead.readOwed) {
        ahead.readOwed = false;
        events->lNetworkEvents |= FD_READ;
        events->iErrorCode[FD_READ_BIT] = 0;
    }
    if ((events->lNetworkEvents & FD_READ) && reportCloseEarly.load()) TakeAhead(s, ahead);
    if (ahead.closeReported) {
        events->lNetworkEvents &= ~FD_CLOSE;  // recorded once
    } else if (events->lNetworkEvents & FD_CLOSE) {
        ahead.closeReported = true;
    } else if (ahead.ended) {
        events->lNetworkEvents |= FD_CLOSE | (ahead.bytes.empty() ? 0 : FD_READ);
        events->iErrorCode[FD_CLOSE_BIT] = ahead.error;
        ahead.closeReported = true;
    }
    return rc;
}

int WSAAPI RecvReadAheadFirst(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                              LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    std::unique_lock<std::mutex> lock(readAheadMutex);
    auto found = readAheads.find(s);
    if (found == readAheads.end() || overlapped != nullptr) {
        lock.unlock();
        return realRecv(s, buffers, count, received, flags, overlapped, routine);
    }
    ReadAhead& ahead = found->second;
    if (ahead.bytes.empty()) {
        if (ahead.error != 0) {
            ::WSASetLastError(ahead.error);
            return SOCKET_ERROR;
        }
        // Under the lock: a read-ahead cannot take bytes from between these.
        return realRecv(s, buffers, count, received, flags, overlapped, routine);
    }
    DWORD given = 0;
    for (DWORD i = 0; i < count && !ahead.bytes.empty(); ++i) {
        std::size_t n = std::min<std::size_t>(buffers[i].len, ahead.bytes.size());
        std::copy_n(ahead.bytes.data(), n, buffers[i].buf);
        ahead.bytes.erase(0, n);
        given += static_cast<DWORD>(n);
    }
    if (received) *received = given;
    if (flags) *flags = 0;
    // Bytes left, or the socket's own, which no receive has asked for since
    // the read-ahead stopped at its bound: FD_READ is owed.
    if ((!ahead.bytes.empty() || !ahead.ended) && ahead.event) {
        ahead.readOwed = true;
        ::WSASetEvent(ahead.event);
    }
    return 0;
}

int WSAAPI CloseForgettingReadAhead(SOCKET s) {
    {
        std::lock_guard<std::mutex> lock(readAheadMutex);
        readAheads.erase(s);  // the handle value may be given out again at once
    }
    return realClose(s);
}

void Patch(void*& slot, void* replacement) {
    DWORD was = 0;
    ::VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &was);
    slot = replacement;
    ::VirtualProtect(&slot, sizeof slot, was, &was);
}

void CatchReceiveCalls() {
    static std::once_flag once;
    std::call_once(once, [] {
        realEnum = reinterpret_cast<EnumFunction>(enumSlot);
        realRecv = reinterpret_cast<RecvFunction>(recvSlot);
        realClose = reinterpret_cast<CloseFunction>(closeSlot);
        Patch(closeSlot, reinterpret_cast<void*>(&CloseForgettingReadAhead));
        Patch(recvSlot, reinterpret_cast<void*>(&RecvReadAheadFirst));
        Patch(enumSlot, reinterpret_cast<void*>(&EnumWithEarlyClose));
    });
}

}  // namespace

// Bytes already taken ahead are still handed over once the control is off.
void ReportCloseEarly(bool on) {
    if (on) CatchReceiveCalls();
    reportCloseEarly.store(on);
}

void RefuseRawIcmpSockets(bool) {}
std::size_t LiveEchoSockets() { return 0; }

void SetTimerNow(std::uint32_t) {}
void ResetTimer() {}

RegistryValue RegistryValue::String(std::string name, const std::string& text) {
    return RegistryValue{std::move(name), REG_SZ, text + '\0'};
}

RegistryValue RegistryValue::MultiString(std::string name, const std::vector<std::string>& texts) {
    std::string data;
    for (const std::string& text : texts) data += text + '\0';
    data += '\0';
    return RegistryValue{std::move(name), REG_MULTI_SZ, data};
}

namespace {

std::mutex registryMutex;
std::vector<std::string> writtenKeys;  // keys the fixture made, outermost first

void RemoveWrittenKeys() {
    for (auto key = writtenKeys.rbegin(); key != writtenKeys.rend(); ++key)
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, key->c_str());
    writtenKeys.clear();
}

void WriteKey(const std::string& path, const RegistryKey& key) {
    HKEY handle = nullptr;
    DWORD disposition = 0;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                          &disposition) != ERROR_SUCCESS)
        return;
    if (disposition == REG_CREATED_NEW_KEY) writtenKeys.push_back(path);
    for (const RegistryValue& value : key.values)
        ::RegSetValueExA(handle, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.data()),
                         static_cast<DWORD>(value.data.size()));
    ::RegCloseKey(handle);
    for (const RegistryKey& subkey : key.subkeys) WriteKey(path + "\\" + subkey.name, subkey);
}

}  // namespace

// Windows keeps its own keys beside the fixture's; Wine has no adapter keys
// of its own, so what the fixture writes is what the plugin reads.
void ReplaceRegistry(const RegistryKey& root) {
    std::lock_guard<std::mutex> lock(registryMutex);
    RemoveWrittenKeys();
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters");
    for (const RegistryKey& subkey : root.subkeys) WriteKey(subkey.name, subkey);
}

void RestoreLiveRegistry() {
    std::lock_guard<std::mutex> lock(registryMutex);
    RemoveWrittenKeys();
}

RegistryKey AdapterTree(std::vector<RegistryKey> links, std::vector<RegistryKey> configs) {
    RegistryKey parameters{"Parameters", {}, {}};
    parameters.subkeys.push_back(RegistryKey{"Adapters", {}, std::move(links)});
    parameters.subkeys.push_back(RegistryKey{"Interfaces", {}, std::move(configs)});
    RegistryKey tcpip{"Tcpip", {}, {std::move(parameters)}};
    RegistryKey services{"Services", {}, {std::move(tcpip)}};
    RegistryKey control{"CurrentControlSet", {}, {std::move(services)}};
    RegistryKey root;
    root.subkeys.push_back(RegistryKey{"SYSTEM", {}, {std::move(control)}});
    return root;
}

RegistryKey BuildAdapterTree(const std::vector<Adapter>& adapters) {
    std::vector<RegistryKey> links, configs;
    for (const Adapter& adapter : adapters) {
        if (adapter.loopback || adapter.addresses.empty()) continue;
        RegistryKey link{adapter.name, {}, {}};
        link.values.push_back(
            RegistryValue::MultiString("IpConfig", {"Tcpip\\Parameters\\Interfaces\\" + adapter.name}));
        links.push_back(std::move(link));
        std::vector<std::string> addresses, masks, gateways;
        for (const AdapterAddress& address : adapter.addresses) {
            addresses.push_back(address.address);
            masks.push_back(address.mask);
        }
        if (!adapter.gateway.empty()) gateways.push_back(adapter.gateway);
        RegistryKey config{adapter.name, {}, {}};
        config.values.push_back(RegistryValue::MultiString("IPAddress", addresses));
        config.values.push_back(RegistryValue::MultiString("SubnetMask", masks));
        config.values.push_back(RegistryValue::MultiString("DefaultGateway", gateways));
        if (!adapter.nameServer.empty())
            config.values.push_back(RegistryValue::String("NameServer", adapter.nameServer));
        configs.push_back(std::move(config));
    }
    return AdapterTree(std::move(links), std::move(configs));
}

void UseAdapters(const std::vector<Adapter>& adapters) { ReplaceRegistry(BuildAdapterTree(adapters)); }

// The machine's adapters come from the stand-in's scan of Linux; the tests
// that compare with them are Linux's.
std::vector<Adapter> LiveAdapters() { return {}; }
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string&) { return {}; }
std::string ParseFirstNameServer(const std::string&) { return {}; }

}  // namespace platform_testing
