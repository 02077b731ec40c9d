/*
 * Builds ICMP messages byte by byte, puts them on loopback through one raw socket and uses a
 * second raw socket to see what travelled. RawPeer opens both; AwaitRequest yields the identifier
 * and sequence a ping carried, Message and HostUnreachableAbout build an answer from such numbers,
 * and Send delivers it. AwaitRequest and Send read the same watching socket, so each uses up
 * messages the other passes over. The other functions change the surroundings: a setting under
 * /proc/sys, and the capability raw sockets need.
 */
#include "IcmpFixture.h"

#include "PlainSockets.h"

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>

#include "datagram/ICMPPingPacket.h"

namespace icmp_fixture {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 2.7 ms ahead gives 2, and a deadline already past gives 0, not
// a negative wait.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_in Address(const char* dotted) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

}  // namespace

// Under Wine too: the files of /proc are the namespace's.
bool SetSysctl(const std::string& name, const std::string& value) {
    std::string path = "/proc/sys/" + name;
    // The prefix is 10 characters long, so only the name changes: net.ipv4.icmp_echo_ignore_all
    // ends as net/ipv4/icmp_echo_ignore_all.
    std::replace(path.begin() + 10, path.end(), '.', '/');
    std::ofstream file(path);
    file << value;
    // The stream buffers the value, so a refusal by the kernel may show only when close flushes
    // it; the state is therefore read afterwards.
    file.close();
    return !file.fail();
}

#ifdef _WIN32
// A Windows program has no capabilities to drop.
bool DropRawRight() { return false; }
#else

bool DropRawRight() {
    // Leaving the bounding set keeps a later execve from regaining the capability; the sets held
    // now are changed below. This drop stays even if a later step fails.
    if (prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_NET_RAW is number 13, below 32, so its bit is in data[0]; data[1] goes back as it was
    // read.
    const uint32_t bit = 1u << CAP_NET_RAW;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}
#endif

RawPeer::RawPeer(const char* from) {
    // Left unbound, since binding would limit it to messages for one local address.
    watch_ = static_cast<int>(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    fd_ = static_cast<int>(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd_ < 0) return;
    sockaddr_in local = Address(from);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        plain_sockets::CloseSocket(fd_);
        // Makes Ok() false and keeps the destructor from closing the descriptor again.
        fd_ = -1;
    }
}

RawPeer::~RawPeer() {
    if (fd_ >= 0) plain_sockets::CloseSocket(fd_);
    if (watch_ >= 0) plain_sockets::CloseSocket(watch_);
}

bool RawPeer::AwaitRequest(EchoRequest* request, int timeoutMs) {
    // One deadline covers the whole loop, so unrelated messages do not extend the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[65536];
    for (;;) {
        if (!plain_sockets::WaitReadable(watch_, MsLeft(deadline))) return false;
        ssize_t n = plain_sockets::Receive(watch_, reinterpret_cast<char*>(buffer), sizeof buffer);
        // 28 is the shortest IPv4 header, 20 bytes, plus the 8 bytes of an echo header.
        if (n < 28) continue;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20. Options lengthen the
        // header, hence the second length check.
        const size_t header = 4u * (buffer[0] & 0x0F);
        if (static_cast<size_t>(n) < header + 8 || buffer[header] != 8) continue;
        request->identifier = static_cast<uint16_t>(buffer[header + 4] << 8 | buffer[header + 5]);
        request->sequence = static_cast<uint16_t>(buffer[header + 6] << 8 | buffer[header + 7]);
        return true;
    }
}

bool RawPeer::Send(const std::vector<uint8_t>& message, int timeoutMs) {
    sockaddr_in to = Address("127.0.0.1");
    if (sendto(fd_, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(message.size()))
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        if (!plain_sockets::WaitReadable(watch_, MsLeft(deadline))) return false;
        ssize_t n = plain_sockets::Receive(watch_, reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (n < 20) continue;
        const size_t header = 4u * (buffer[0] & 0x0F);
        // Length and bytes must both match, so other ICMP traffic is skipped.
        if (static_cast<size_t>(n) == header + message.size() &&
            std::equal(message.begin(), message.end(), buffer.begin() + static_cast<ptrdiff_t>(header)))
            return true;
    }
}

std::vector<uint8_t> Message(uint8_t type, uint8_t code, uint16_t identifier, uint16_t sequence,
                             const std::vector<uint8_t>& payload, bool corrupt) {
    // Sized once and filled: GCC 12 misreads an insert behind a list-initialised vector.
    std::vector<uint8_t> m(8 + payload.size());
    m[0] = type;
    m[1] = code;
    m[4] = static_cast<uint8_t>(identifier >> 8);
    m[5] = static_cast<uint8_t>(identifier);
    m[6] = static_cast<uint8_t>(sequence >> 8);
    m[7] = static_cast<uint8_t>(sequence);
    std::copy(payload.begin(), payload.end(), m.begin() + 8);
    // Bytes 2 and 3 are still zero here, as the checksum's calculation requires. Corrupting flips
    // the lowest bit of both halves: 0x1234 becomes 0x1335.
    uint16_t sum = static_cast<uint16_t>(InternetChecksum(m.data(), m.size()) ^ (corrupt ? 0x0101 : 0));
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

std::vector<uint8_t> RequestPayload() {
    std::vector<uint8_t> payload(48);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k);
    return payload;
}

std::vector<uint8_t> HostUnreachableAbout(uint16_t identifier, uint16_t sequence) {
    // The quoted packet: an IPv4 header of ours to 127.0.0.1, then 8 bytes of the request.
    std::vector<uint8_t> quoted = {0x45, 0, 0, 84, 0, 0, 0x40, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    // Built whole so that its checksum covers the payload, in line with the quoted header's total
    // length: 20 + 8 + 48 = 84.
    std::vector<uint8_t> request = Message(8, 0, identifier, sequence, RequestPayload());
    // The first 8 bytes already hold the identifier and sequence, which tie the error to its
    // request.
    quoted.insert(quoted.end(), request.begin(), request.begin() + 8);
    std::vector<uint8_t> m = {3, 1, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), quoted.begin(), quoted.end());
    uint16_t sum = InternetChecksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

}  // namespace icmp_fixture
