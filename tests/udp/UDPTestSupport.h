// Shared pieces of the UDP tests: a host with the plugin loaded, endpoints
// whose events are recorded, and plain sockets for the other side.
// Plain sockets live in UDPTestSupport.cpp, what reaches into the plugin in
// UDPPluginSide.cpp: the two sets of socket headers do not mix.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Host.h"
#include "Pattern.h"
#include "PosixPeer.h"

namespace udp_test {

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::HostOptions;
using tavrel::host::Object;
using tavrel::host::Value;

constexpr int kDeadlineMs = 20000;

// One DatagramReceived as the handler saw it.
struct Received {
    std::string data;
    int32_t length = 0;
    std::string address;
    int32_t port = 0;
};

// What an endpoint's handlers saw. A handler given in onDatagram replaces
// the recording (so that it may leave Address unread).
struct UDPLog {
    int opens = 0;
    int closes = 0;
    std::vector<int32_t> errors;
    std::vector<Received> received;
    std::function<void(Object self, Object datagram)> onDatagram;
};

class UDPTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual HostOptions Options() { return {}; }

    Object NewEndpoint(std::shared_ptr<UDPLog> log);
    // An endpoint opened on a port the system chose; *port is that port.
    Object OpenEndpoint(std::shared_ptr<UDPLog> log, int* port);
    // A new UDPDatagram with Data, Address and Port set.
    Object NewDatagram(const std::string& data, const std::string& address, int port);
    void Write(const Object& endpoint, const Object& datagram) { host->Call(endpoint, "Write", {datagram}); }

    bool PollUntil(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs) {
        return host->PollUntil(condition, timeoutMs);
    }
    void Poll(int times) {
        for (int i = 0; i < times; ++i) host->Poll();
    }
    // Polls until no event is queued.
    void Drain();
    int Live(const char* className) const;

    std::unique_ptr<Host> host;
};

// The port an endpoint's socket is bound to; 0 without a socket.
int BoundPort(const Object& endpoint);
// The address it is bound to, dotted; "" without a socket.
std::string BoundAddress(const Object& endpoint);
// The socket's SO_DONTROUTE; -1 without a socket.
int DontRouteOption(const Object& endpoint);

// A plain UDP socket bound to address:0 (or address:port).
class PlainUdp {
public:
    explicit PlainUdp(const char* address = "127.0.0.1", int port = 0);
    ~PlainUdp();
    PlainUdp(const PlainUdp&) = delete;
    PlainUdp& operator=(const PlainUdp&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Port() const { return port_; }
    bool EnableBroadcast();
    bool SendTo(int port, const std::string& bytes, const char* address = "127.0.0.1");
    // The next datagram within timeoutMs, or nothing.
    std::optional<std::string> Receive(int timeoutMs = kDeadlineMs, int* fromPort = nullptr);
    // Whether a datagram waits right now.
    bool Pending();

private:
    int fd_ = -1;
    int port_ = 0;
};

// Plain TCP: an echo server on 127.0.0.1 answering one connection on a
// thread of its own until it closes or the server is destroyed.
class PlainTcpEcho {
public:
    PlainTcpEcho();
    ~PlainTcpEcho();
    PlainTcpEcho(const PlainTcpEcho&) = delete;
    PlainTcpEcho& operator=(const PlainTcpEcho&) = delete;
    int Port() const { return port_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// Sends numbered datagrams to 127.0.0.1:port from a thread of its own until
// stopped, for at most maxSeconds and maxCount. Each payload is Numbered(i).
class Flood {
public:
    Flood(int port, size_t payloadSize, double maxSeconds, uint64_t maxCount);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    void Stop();
    uint64_t Sent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A payload of n bytes (n ≥ 8) carrying its number and a pattern derived from it.
std::string Numbered(uint64_t number, size_t n);
// The number of a payload made by Numbered, or nothing when it is damaged.
std::optional<uint64_t> NumberOf(const std::string& payload);

using test_pattern::Pattern;

// Runs `body` in a child process inside private network and mount
// namespaces with loopback up, after the shell `setup` (if any) ran there.
// Skips the test when that cannot be had (no root, no namespaces).
void InNamespace(const std::string& setup, const std::function<void()>& body);

}  // namespace udp_test
