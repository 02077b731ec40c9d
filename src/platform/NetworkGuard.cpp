#include "platform/NetworkGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace win32::detail {
namespace {

constexpr std::uint32_t kLoopbackNet = 0x7F000000;  // 127.0.0.0/8, host order
constexpr std::uint32_t kLoopbackMask = 0xFF000000;

// True while the guard is on and this process is still in the namespace the
// runner recorded. Read at every guarded call: a test's child may have moved
// to a namespace of its own since.
bool Guarded() {
    const char* recorded = std::getenv(kGuardVariable);
    if (recorded == nullptr || recorded[0] == '\0') return false;
    char own[64] = {};
    const ssize_t length = ::readlink("/proc/self/ns/net", own, sizeof own - 1);
    if (length <= 0) return true;  // cannot tell: assume the machine's
    return std::strcmp(own, recorded) == 0;
}

[[noreturn]] void Stop(const std::string& what) {
    const std::string message = std::string(kGuardVariable) + ": " + what +
                                " from the machine's own network namespace; tests reach only loopback, or addresses "
                                "inside a namespace of their own\n";
    // Straight to the descriptor: nothing may be buffered when the process ends.
    ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
    (void)ignored;
    std::abort();
}

std::string Dotted(std::uint32_t address) {
    ::in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// Whether a line of the hosts file, an IPv4 entry, answers the name (or, with
// `address` non-zero, that address).
bool HostsAnswer(const char* name, std::uint32_t address) {
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string first, alias;
        ::in_addr entry{};
        if (!(words >> first) || ::inet_pton(AF_INET, first.c_str(), &entry) != 1) continue;
        if (name == nullptr) {
            if (entry.s_addr == address) return true;
            continue;
        }
        while (words >> alias)
            if (::strcasecmp(alias.c_str(), name) == 0) return true;
    }
    return false;
}

}  // namespace

void GuardDestination(std::uint32_t address, const char* what) {
    if ((ntohl(address) & kLoopbackMask) == kLoopbackNet || !Guarded()) return;
    Stop(std::string(what) + " to " + Dotted(address));
}

void GuardNameLookup(const char* name) {
    if (!Guarded() || HostsAnswer(name, 0)) return;
    Stop(std::string("a lookup of \"") + name + "\", which the hosts file does not answer,");
}

void GuardAddressLookup(std::uint32_t address) {
    if (!Guarded() || HostsAnswer(nullptr, address)) return;
    Stop("a lookup of the name of " + Dotted(address) + ", which the hosts file does not answer,");
}

}  // namespace win32::detail
