// Datagrams per second received through a UDPEndpoint and a busy TSPoll loop
// (the handler reads each datagram's Data), against a plain recvfrom loop
// spinning on a non-blocking socket, both fed by the same plain sender on
// loopback. The sender keeps at most kWindow datagrams in flight, so that
// neither side loses any to a full socket buffer and the figure is the
// receiver's pace.
//
// Plugin and baseline run alternately in pairs: 5 by default, or
// TAVREL_BENCH_PAIRS=N, or --pairs N.
//   udp_receive_bench [--pairs N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Pairs.h"
#include "bench_host.h"
#include "tcp_bench.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;
using tcp_bench::Clock;
using tcp_bench::Die;
using tcp_bench::Loopback;
using tcp_bench::Seconds;

constexpr uint64_t kWindow = 64;
constexpr double kStallSeconds = 0.5;  // no progress for this long ends a run

int BoundUdp(int* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// Sends count datagrams of size bytes to port, never more than kWindow ahead
// of what the receiver counted; a window that stalls (a datagram lost after
// all) is let go after a while so the run still ends.
class Sender {
public:
    Sender(int port, size_t size, uint64_t count, const std::atomic<uint64_t>& received)
        : thread_([this, port, size, count, &received] {
              int port0 = 0;
              int fd = BoundUdp(&port0);
              std::vector<char> payload(size, 'u');
              sockaddr_in to = Loopback(port);
              for (uint64_t sent = 0; sent < count; ++sent) {
                  auto waitFrom = Clock::now();
                  while (sent - received.load(std::memory_order_acquire) >= kWindow &&
                         Seconds(Clock::now() - waitFrom) < kStallSeconds / 2) {
                      std::this_thread::yield();
                  }
                  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
              }
              ::close(fd);
              done_.store(true);
          }) {}
    ~Sender() { thread_.join(); }
    bool Done() const { return done_.load(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Run {
    uint64_t received = 0;
    double seconds = 0;
    double Rate() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
};

Run PluginRun(size_t size, uint64_t count) {
    Host& host = SharedHost();
    std::atomic<uint64_t> received{0};
    uint64_t bytes = 0;
    Object endpoint = host.New("UDPEndpoint", {{"DatagramReceived", [&](Object, std::vector<Value> args) {
                                                    bytes += host.Get(args.at(0).AsObject(), "Data").AsString().size();
                                                    received.fetch_add(1, std::memory_order_release);
                                                }}});
    int port = 0;
    ::close(BoundUdp(&port));  // a port free a moment ago
    if (!host.Call(endpoint, "Open", {port}).AsBoolean()) Die("Open");
    Run run;
    auto start = Clock::now();
    auto last = start;
    {
        Sender sender(port, size, count, received);
        uint64_t seen = 0;
        while (seen < count) {
            host.Poll();
            uint64_t now = received.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                last = Clock::now();
            } else if (sender.Done() && Seconds(Clock::now() - last) > kStallSeconds) {
                break;
            }
        }
    }
    run.received = received.load();
    run.seconds = Seconds(last - start);
    if (bytes != run.received * size) Die("payload sizes");
    endpoint.Reset();
    while (host.LiveObjects().count("UDPDatagram")) host.Poll();
    return run;
}

// The receiver spins on a non-blocking socket as the plugin's TSPoll loop
// does, so that neither side pays for sleeping and waking.
Run BaselineRun(size_t size, uint64_t count) {
    int port = 0;
    int fd = BoundUdp(&port);
    std::atomic<uint64_t> received{0};
    std::vector<char> buffer(65535);
    Run run;
    auto start = Clock::now();
    auto last = start;
    {
        Sender sender(port, size, count, received);
        while (received.load() < count) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            if (n < 0) {
                if (sender.Done() && Seconds(Clock::now() - last) > kStallSeconds) break;
                continue;
            }
            if (static_cast<size_t>(n) != size) Die("baseline payload size");
            received.fetch_add(1, std::memory_order_release);
            last = Clock::now();
        }
    }
    ::close(fd);
    run.received = received.load();
    run.seconds = Seconds(last - start);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    struct Size {
        size_t bytes;
        uint64_t count;
    };
    for (Size s : {Size{64, 200000}, Size{1400, 100000}}) {
        uint64_t lost = 0;
        auto rate = [&](Run (*side)(size_t, uint64_t)) {
            Run run = side(s.bytes, s.count);
            lost += s.count - run.received;
            return run.Rate();
        };
        bench::Compare(
            bench::Figure{"udp receive " + std::to_string(s.bytes) + " B x " + std::to_string(s.count), "dgram/s",
                          s.bytes == 1400 ? bench::Goal::RatioAtLeast(0.5) : bench::Goal::None()},
            [&] { return rate(PluginRun); }, [&] { return rate(BaselineRun); });
        if (lost) std::printf("  (%llu datagrams lost)\n", static_cast<unsigned long long>(lost));
        std::fflush(stdout);
    }
    return 0;
}
