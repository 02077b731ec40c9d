// Address texts and host-name lookups through the system resolver, IPv4 only.
#include "platform/LinuxNet.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Ipv4Text.h"
#include "platform/NetworkGuard.h"
#include "platform/SocketErrors.h"
#include "platform/SocketsStart.h"
#include "platform/WinSock2.h"

namespace win32::detail {
namespace {

// Parses and prints IPv4 address texts, and answers host lookups in a hostent kept per thread, so
// a later lookup on the same thread overwrites the earlier answer. gethostbyname tries ParseIpv4
// first and leaves only other names to LookUpName, while gethostbyaddr asks the resolver itself.
// Both need the sockets started, and the network guard runs before either resolver call. ParseIpv4
// yields host order and a hostent holds network order, hence the htonl between them.
int DigitValue(char c, unsigned base) {
    unsigned value = 0;
    if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
    else return -1;
    return value < base ? static_cast<int>(value) : -1;
}

// One part, advancing `p` past it; false when malformed or above 32 bits.
bool ParsePart(const char*& p, std::uint32_t& out) {
    if (*p < '0' || *p > '9') return false;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        // A bare "0x" is malformed: at least one digit must follow.
        if (DigitValue(*p, base) < 0) return false;
    } else if (p[0] == '0') {
        // The 0 is left in place as the first digit, so "0" alone parses as zero. "08" stops at
        // the 8, which ParseIpv4 then rejects as neither a dot nor the end.
        base = 8;
    }
    std::uint64_t value = 0;
    for (int digit = DigitValue(*p, base); digit >= 0; digit = DigitValue(*++p, base)) {
        value = value * base + static_cast<unsigned>(digit);
        // Checked after each digit, so the next multiplication starts from at most 32 bits and
        // cannot overflow the 64-bit value.
        if (value > 0xFFFFFFFFu) return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Thread storage for the answers of gethostbyname and gethostbyaddr.
struct HostStorage {
    std::string name;
    std::vector<std::uint32_t> addresses;  // network order
    // Points into `addresses` and ends with a null, so it must be rebuilt whenever that vector
    // changes.
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
    win32::hostent entry{};
};

win32::hostent* Answer(std::string name, std::vector<std::uint32_t> addresses) {
    thread_local HostStorage storage;
    storage.name = std::move(name);
    storage.addresses = std::move(addresses);
    storage.list.clear();
    // Pointers are taken only after the move above, once the addresses are in their final place.
    for (std::uint32_t& address : storage.addresses) storage.list.push_back(reinterpret_cast<char*>(&address));
    storage.list.push_back(nullptr);
    storage.entry.h_name = storage.name.data();
    storage.entry.h_aliases = storage.aliases;
    storage.entry.h_addrtype = static_cast<short>(AF_INET);
    storage.entry.h_length = static_cast<short>(sizeof(std::uint32_t));
    storage.entry.h_addr_list = storage.list.data();
    return &storage.entry;
}

std::string LocalHostName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the text stays terminated even if the name is
    // cut.
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

win32::hostent* LookUpName(const std::string& name) {
    GuardNameLookup(name.c_str());
    ::addrinfo hints{};
    hints.ai_family = lnx::kAfInet;
    hints.ai_socktype = ::SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* found = nullptr;
    if (int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); error != 0)
        return Fail(WsaFromResolver(error), static_cast<win32::hostent*>(nullptr));
    // The resolver sets the canonical name on the first entry only; it is copied before
    // freeaddrinfo releases it.
    std::string official = found->ai_canonname != nullptr ? found->ai_canonname : name;
    std::vector<std::uint32_t> addresses;
    for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::uint32_t address = reinterpret_cast<const ::sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        // Repeated addresses are dropped, and the resolver's order is kept.
        for (std::uint32_t known : addresses) seen = seen || known == address;
        if (!seen) addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return Fail(WSANO_DATA, static_cast<win32::hostent*>(nullptr));
    return Answer(std::move(official), std::move(addresses));
}

}  // namespace

// With fewer than four parts the last one covers the remaining bytes: "10.1.2" gives 10 << 24 | 1
// << 16 | 2, which is 10.1.0.2. `address` is written only on success.
bool ParseIpv4(const char* text, std::uint32_t& address) {
    if (text == nullptr) return false;
    std::uint32_t parts[4] = {};
    int count = 0;
    const char* p = text;
    for (;;) {
        if (!ParsePart(p, parts[count++])) return false;
        if (*p == '\0') break;
        // Stopping at four parts keeps `count` within the array on the next pass.
        if (*p != '.' || count == 4) return false;
        ++p;
    }
    // The last part fills the bytes the earlier ones leave.
    const std::uint32_t lastLimit[] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    std::uint32_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return false;
        value |= parts[i] << (24 - 8 * i);
    }
    if (parts[count - 1] > lastLimit[count - 1]) return false;
    address = value | parts[count - 1];
    return true;
}

}  // namespace win32::detail

namespace win32 {

u_long inet_addr(const char* cp) {
    std::uint32_t address = 0;
    return detail::ParseIpv4(cp, address) ? htonl(address) : INADDR_NONE;
}

char* inet_ntoa(in_addr in) {
    thread_local char text[16];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

hostent* gethostbyname(const char* name) {
    if (!detail::SocketsStarted()) return detail::Fail(WSANOTINITIALISED, static_cast<hostent*>(nullptr));
    // A null or empty name asks for this machine's own.
    std::string text = name != nullptr && name[0] != '\0' ? name : detail::LocalHostName();
    std::uint32_t address = 0;
    // An address text is answered as its own name, without the guard or the resolver.
    if (detail::ParseIpv4(text.c_str(), address)) return detail::Answer(text, {htonl(address)});
    return detail::LookUpName(text);
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!detail::SocketsStarted()) return detail::Fail(WSANOTINITIALISED, static_cast<hostent*>(nullptr));
    if (type != AF_INET) return detail::Fail(WSAEAFNOSUPPORT, static_cast<hostent*>(nullptr));
    if (addr == nullptr || len < 4) return detail::Fail(WSAEFAULT, static_cast<hostent*>(nullptr));
    ::sockaddr_in query{};
    query.sin_family = lnx::kAfInet;
    // Copied bytewise, as `addr` need not be aligned; bytes past the fourth are ignored.
    std::memcpy(&query.sin_addr.s_addr, addr, 4);
    detail::GuardAddressLookup(query.sin_addr.s_addr);
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD turns an address without a name into an error; otherwise the dotted text would
    // come back as the name.
    int error = ::getnameinfo(reinterpret_cast<const ::sockaddr*>(&query), sizeof query, host, sizeof host, nullptr, 0,
                              NI_NAMEREQD);
    if (error != 0) return detail::Fail(detail::WsaFromResolver(error), static_cast<hostent*>(nullptr));
    return detail::Answer(host, {query.sin_addr.s_addr});
}

}  // namespace win32
