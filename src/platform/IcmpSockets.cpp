#include "platform/LinuxNet.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/IcmpSockets.h"
#include "platform/PlatformTesting.h"

namespace win32::detail {
namespace {

constexpr int kIpHeaderSize = 20;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kDefaultTtl = 64;
// Room for the largest ICMP message an IPv4 packet can carry.
constexpr std::size_t kLargestMessage = 65536;

std::atomic<bool> gRefuseRaw{false};

// What a request carried before the echo socket numbered it.
struct SentRequest {
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    bool known = false;
};

constexpr std::size_t kWireSequences = 0x10000;

// What an echo socket remembers of its caller. The system puts one
// identifier of its own on every request of the socket, so the caller's
// identifiers, which a raw socket would show in the replies, are kept here:
// each request goes out with a sequence number of the socket's own, which
// names what the request carried.
struct EchoState {
    std::weak_ptr<SocketRecord> owner;
    std::uint16_t identifier = 0;  // of the latest request, for replies to none we sent
    bool sentAny = false;
    std::uint16_t nextSequence = 0;
    std::vector<SentRequest> sent;  // by wire sequence; kWireSequences entries once anything is sent
};

// Keyed by record address; an entry whose owner has gone belongs to no
// socket, even if a newer record took the same address.
struct EchoTable {
    std::mutex mutex;
    std::unordered_map<const SocketRecord*, EchoState> sockets;
};

EchoTable& Echoes() {
    static EchoTable* table = new EchoTable;  // outlives threads still running at exit
    return *table;
}

void SweepGone(EchoTable& table) {
    for (auto it = table.sockets.begin(); it != table.sockets.end();) {
        it = it->second.owner.expired() ? table.sockets.erase(it) : std::next(it);
    }
}

// The state of an echo socket, under the table's lock; null for a raw socket.
EchoState* FindEcho(EchoTable& table, const SocketRecord& record) {
    auto it = table.sockets.find(&record);
    if (it == table.sockets.end()) return nullptr;
    SocketPtr owner = it->second.owner.lock();
    return owner.get() == &record ? &it->second : nullptr;
}

bool IsEchoSocket(const SocketRecord& record) {
    EchoTable& table = Echoes();
    std::lock_guard lock(table.mutex);
    return FindEcho(table, record) != nullptr;
}

std::uint16_t Read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Write16(unsigned char* p, std::uint16_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

std::uint16_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The checksum after one 16-bit word changed from `before` to `after`
// (RFC 1624): a message that was intact stays intact, a corrupted one stays
// corrupted, as the raw socket would have shown it.
std::uint16_t AdjustChecksum(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum) + static_cast<std::uint16_t>(~before) + after;
    return static_cast<std::uint16_t>(~Fold(sum));
}

std::uint16_t HeaderChecksum(const unsigned char* header) {
    std::uint32_t sum = 0;
    for (int i = 0; i < kIpHeaderSize; i += 2) sum += Read16(header + i);
    return static_cast<std::uint16_t>(~Fold(sum));
}

// What the system told of the packet besides its ICMP message.
struct PacketFacts {
    std::uint32_t destination = 0;  // network order
    std::uint8_t ttl = kDefaultTtl;
    std::uint8_t tos = 0;
};

PacketFacts ReadFacts(::msghdr& msg) {
    PacketFacts facts;
    for (::cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != ::IPPROTO_IP) continue;
        if (c->cmsg_type == IP_PKTINFO) {
            ::in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            facts.destination = info.ipi_addr.s_addr;
        } else if (c->cmsg_type == lnx::kIpTtl) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            facts.ttl = static_cast<std::uint8_t>(ttl);
        } else if (c->cmsg_type == lnx::kIpTos) {
            std::memcpy(&facts.tos, CMSG_DATA(c), 1);
        }
    }
    return facts;
}

void BuildHeader(unsigned char* header, std::size_t messageSize, const PacketFacts& facts, std::uint32_t source) {
    std::memset(header, 0, kIpHeaderSize);
    header[0] = 0x45;  // version 4, five words
    header[1] = facts.tos;
    Write16(header + 2, static_cast<std::uint16_t>(kIpHeaderSize + messageSize));
    header[8] = facts.ttl;
    header[9] = ::IPPROTO_ICMP;
    std::memcpy(header + 12, &source, 4);
    std::memcpy(header + 16, &facts.destination, 4);
    Write16(header + 10, HeaderChecksum(header));
}

// Copies the pieces into the caller's buffers; answers the bytes placed and
// whether some did not fit.
std::size_t Scatter(const ::msghdr& msg, const unsigned char* const* pieces, const std::size_t* sizes, int count,
                    bool& truncated) {
    std::size_t placed = 0;
    std::size_t buffer = 0;
    std::size_t offset = 0;
    truncated = false;
    for (int p = 0; p < count; ++p) {
        std::size_t done = 0;
        while (done < sizes[p]) {
            while (buffer < msg.msg_iovlen && offset == msg.msg_iov[buffer].iov_len) {
                ++buffer;
                offset = 0;
            }
            if (buffer == msg.msg_iovlen) {
                truncated = true;
                return placed;
            }
            std::size_t n = std::min(sizes[p] - done, msg.msg_iov[buffer].iov_len - offset);
            std::memcpy(static_cast<unsigned char*>(msg.msg_iov[buffer].iov_base) + offset, pieces[p] + done, n);
            done += n;
            offset += n;
            placed += n;
        }
    }
    return placed;
}

// The first bytes of an outgoing message, gathered from its buffers.
std::size_t Gather(const ::msghdr& msg, unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    for (std::size_t i = 0; i < msg.msg_iovlen && got < size; ++i) {
        std::size_t n = std::min(size - got, msg.msg_iov[i].iov_len);
        std::memcpy(out + got, msg.msg_iov[i].iov_base, n);
        got += n;
    }
    return got;
}

// One 16-bit word of an ICMP message replaced, its checksum kept right.
void Restore(unsigned char* message, std::size_t offset, std::uint16_t value) {
    Write16(message + 2, AdjustChecksum(Read16(message + 2), Read16(message + offset), value));
    Write16(message + offset, value);
}

ssize_t EchoReceive(SocketRecord& record, ::msghdr* msg, int flags) {
    thread_local unsigned char message[kLargestMessage];
    ::iovec in{message, sizeof message};
    ::sockaddr_in from{};
    alignas(::cmsghdr) unsigned char control[CMSG_SPACE(sizeof(::in_pktinfo)) + 2 * CMSG_SPACE(sizeof(int))];
    ::msghdr kernel{};
    kernel.msg_name = &from;
    kernel.msg_namelen = sizeof from;
    kernel.msg_iov = &in;
    kernel.msg_iovlen = 1;
    kernel.msg_control = control;
    kernel.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(record.fd, &kernel, flags);
    if (received < 0) return received;
    const std::size_t size = static_cast<std::size_t>(received);
    {
        EchoTable& table = Echoes();
        std::lock_guard lock(table.mutex);
        EchoState* echo = FindEcho(table, record);
        if (echo != nullptr && echo->sentAny && size >= 8 && message[0] == kEchoReply) {
            const std::uint16_t wireSequence = Read16(message + 6);
            const SentRequest& request = echo->sent[wireSequence];
            Restore(message, 4, request.known ? request.identifier : echo->identifier);
            if (request.known) Restore(message, 6, request.sequence);
        }
    }
    unsigned char header[kIpHeaderSize];
    BuildHeader(header, size, ReadFacts(kernel), from.sin_addr.s_addr);
    const unsigned char* pieces[] = {header, message};
    const std::size_t sizes[] = {sizeof header, size};
    bool truncated = false;
    const std::size_t placed = Scatter(*msg, pieces, sizes, 2, truncated);
    if (msg->msg_name != nullptr) {
        from.sin_port = 0;
        std::size_t n = std::min<std::size_t>(msg->msg_namelen, sizeof from);
        std::memcpy(msg->msg_name, &from, n);
        msg->msg_namelen = sizeof from;
    }
    msg->msg_controllen = 0;
    msg->msg_flags = truncated || (kernel.msg_flags & MSG_TRUNC) != 0 ? MSG_TRUNC : 0;
    return static_cast<ssize_t>(placed);
}

ssize_t EchoSend(SocketRecord& record, const ::msghdr* msg, int flags) {
    thread_local unsigned char message[kLargestMessage];
    const std::size_t size = Gather(*msg, message, sizeof message);
    if (size < 8 || message[0] != kEchoRequest) return ::sendmsg(record.fd, msg, flags);
    {
        EchoTable& table = Echoes();
        std::lock_guard lock(table.mutex);
        EchoState* echo = FindEcho(table, record);
        if (echo == nullptr) return ::sendmsg(record.fd, msg, flags);
        if (echo->sent.empty()) echo->sent.resize(kWireSequences);
        const std::uint16_t wireSequence = echo->nextSequence++;
        echo->sent[wireSequence] = SentRequest{Read16(message + 4), Read16(message + 6), true};
        echo->identifier = Read16(message + 4);
        echo->sentAny = true;
        Restore(message, 6, wireSequence);
    }
    ::iovec out{message, size};
    ::msghdr renumbered = *msg;
    renumbered.msg_iov = &out;
    renumbered.msg_iovlen = 1;
    return ::sendmsg(record.fd, &renumbered, flags);
}

// A failure other than "would block" may be an error left on the socket by
// an ICMP message about an earlier packet; it is cleared by being reported,
// so the call is made once more.
bool WorthRetrying(ssize_t result) { return result < 0 && errno != EAGAIN && errno != EINTR; }

}  // namespace

int OpenIcmpDescriptor(bool& echo) {
    echo = false;
    int fd = -1;
    if (gRefuseRaw.load()) {
        errno = EPERM;
    } else {
        fd = ::socket(lnx::kAfInet, ::SOCK_RAW | SOCK_CLOEXEC, ::IPPROTO_ICMP);
        if (fd >= 0) return fd;
    }
    const int rawError = errno;
    if (rawError != EPERM && rawError != EACCES) return -1;
    fd = ::socket(lnx::kAfInet, ::SOCK_DGRAM | SOCK_CLOEXEC, ::IPPROTO_ICMP);
    if (fd < 0) {
        errno = rawError;
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, ::IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(fd, ::IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    ::setsockopt(fd, ::IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    echo = true;
    return fd;
}

void NoteEchoSocket(const SocketPtr& record) {
    EchoTable& table = Echoes();
    std::lock_guard lock(table.mutex);
    SweepGone(table);
    EchoState state;
    state.owner = record;
    table.sockets[record.get()] = state;
}

ssize_t RawReceive(SocketRecord& record, ::msghdr* msg, int flags) {
    const bool echo = IsEchoSocket(record);
    auto receive = [&] { return echo ? EchoReceive(record, msg, flags) : ::recvmsg(record.fd, msg, flags); };
    ssize_t result = receive();
    if (WorthRetrying(result)) result = receive();
    return result;
}

ssize_t RawSend(SocketRecord& record, const ::msghdr* msg, int flags) {
    const bool echo = IsEchoSocket(record);
    auto send = [&] { return echo ? EchoSend(record, msg, flags) : ::sendmsg(record.fd, msg, flags); };
    ssize_t result = send();
    if (WorthRetrying(result)) result = send();
    return result;
}

}  // namespace win32::detail

namespace platform_testing {

void RefuseRawIcmpSockets(bool refuse) { win32::detail::gRefuseRaw.store(refuse); }

std::size_t LiveEchoSockets() {
    win32::detail::EchoTable& table = win32::detail::Echoes();
    std::lock_guard lock(table.mutex);
    win32::detail::SweepGone(table);
    return table.sockets.size();
}

}  // namespace platform_testing
