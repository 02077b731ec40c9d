// The network side of the ping tests, with plain local sockets: namespace
// set-up, a raw ICMP socket that watches requests and sends crafted
// messages, and dropping the right to raw sockets. Kept apart from the
// stand-in's header: the local headers define macros of the same names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icmp_fixture {

// Inside a private network namespace: the namespace's own settings of the system.
bool SetSysctl(const std::string& name, const std::string& value);  // "net.ipv4.icmp_echo_ignore_all"
// Drops CAP_NET_RAW from every set of this process: raw sockets are refused.
bool DropRawRight();

struct EchoRequest {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
};

// Raw ICMP sockets of the test's own: one sends from the given address, the
// other watches every ICMP message to the host, so once it has seen what
// was sent, every raw socket has it.
class RawPeer {
public:
    // from: the source address of what it sends ("127.0.0.1", "127.0.0.2").
    explicit RawPeer(const char* from = "127.0.0.1");
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Ok() const { return fd_ >= 0 && watch_ >= 0; }
    // The next echo request seen to 127.0.0.1, within the deadline.
    bool AwaitRequest(EchoRequest* request, int timeoutMs = 10000);
    // Sends an ICMP message (its checksum as given) to 127.0.0.1 and waits
    // until it has come round to this socket.
    bool Send(const std::vector<uint8_t>& message, int timeoutMs = 10000);

private:
    int fd_ = -1;
    int watch_ = -1;
};

// An ICMP message: type, code, identifier, sequence, then payload; the
// checksum filled in unless corrupt is set.
std::vector<uint8_t> Message(uint8_t type, uint8_t code, uint16_t identifier, uint16_t sequence,
                             const std::vector<uint8_t>& payload, bool corrupt = false);
// The payload of the plugin's requests: bytes 0 to 47.
std::vector<uint8_t> RequestPayload();
// A destination-unreachable message quoting an echo request of ours.
std::vector<uint8_t> HostUnreachableAbout(uint16_t identifier, uint16_t sequence);

}  // namespace icmp_fixture
