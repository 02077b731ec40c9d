// Ping: 1,000 echo requests to 127.0.0.1 at Interval 0 through an ICMPPing
// under a busy TSPoll loop, against a plain raw-socket loop that sends one
// request and waits for its reply, as `ping -c 1000 -i 0 127.0.0.1` does;
// run in interleaved pairs. Then the cost of one TSPoll with 100 idle
// pingers, and with 100 running between their requests, against one with
// none. Needs the right to raw sockets (root), or
// echo sockets allowed by net.ipv4.ping_group_range for the plugin's side.
//   ping_bench [--pairs N]   (5 by default, or TAVREL_BENCH_PAIRS=N)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pairs.h"
#include "bench_host.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/ICMPPingPacket.h"

namespace {

using tavrel::host::Handlers;
using tavrel::host::Object;
using tavrel::host::Value;
using Clock = std::chrono::steady_clock;

constexpr int kPings = 1000;
constexpr int kIdlePingers = 100;
constexpr int kIdlePolls = 200000;

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "ping_bench: %s\n", what);
    std::exit(1);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct PluginRun {
    double microsPerPing;
    double reportedMs;  // mean of the times Successful reported
};

PluginRun PluginPings() {
    auto& host = SharedHost();
    int answered = 0;
    double reported = 0;
    bool complete = false;
    bool failed = false;
    Handlers handlers{
        {"Successful",
         [&](Object, std::vector<Value> args) {
             ++answered;
             reported += args.at(1).AsInteger();
         }},
        {"Failed", [&](Object, std::vector<Value>) { failed = true; }},
        {"Error", [&](Object, std::vector<Value>) { failed = true; }},
        {"Complete", [&](Object, std::vector<Value>) { complete = true; }},
    };
    Object pinger = host.New("ICMPPing", std::move(handlers));
    host.Set(pinger, "Target", "127.0.0.1");
    host.Set(pinger, "Count", kPings);
    host.Set(pinger, "Interval", 0);
    host.Set(pinger, "Timeout", 1000);
    host.Poll();  // a refused socket has queued its Error
    if (failed) Die("the pinger has no socket (raw sockets need root)");
    const auto start = Clock::now();
    host.Call(pinger, "Start");
    const auto deadline = start + std::chrono::seconds(60);
    while (!complete && !failed) {
        host.Poll();
        if (Clock::now() > deadline) Die("the plugin's run did not complete");
    }
    const double elapsed = Micros(Clock::now() - start);
    if (failed || answered != kPings) Die("the plugin's run lost requests");
    return {elapsed / kPings, reported / kPings};
}

// Microseconds per request: send one, wait for its reply, next.
double PlainPings(uint16_t identifier) {
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) Die("no raw socket for the plain loop (needs root)");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t packet[kEchoPacketSize];
    uint8_t reply[kReplyBufferSize];
    const auto start = Clock::now();
    for (int sequence = 1; sequence <= kPings; ++sequence) {
        FillEchoRequest(packet, identifier, sequence);
        if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) Die("sendto");
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) Die("no reply in the plain loop");
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            uint16_t got = 0;
            if (n > 0 && ReadEchoReply(reply, static_cast<size_t>(n), identifier, &got) && got == sequence) break;
        }
    }
    const double elapsed = Micros(Clock::now() - start);
    ::close(fd);
    return elapsed / kPings;
}

// Nanoseconds per TSPoll with nothing queued.
double PollCost() {
    auto& host = SharedHost();
    const auto start = Clock::now();
    for (int i = 0; i < kIdlePolls; ++i) host.Poll();
    return Micros(Clock::now() - start) * 1000 / kIdlePolls;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    std::vector<double> reported;
    uint16_t identifier = 0xB000;  // a fresh one for each plain run
    bench::Compare(
        bench::Figure{"ping 127.0.0.1, " + std::to_string(kPings) +
                          " requests at Interval 0, busy TSPoll [plain raw socket]",
                      "us", bench::Goal::None()},
        [&] {
            PluginRun run = PluginPings();
            reported.push_back(run.reportedMs);
            return run.microsPerPing;
        },
        [&] { return PlainPings(identifier++); });
    std::printf("  times the plugin reported: mean %.3f ms\n", bench::Median(reported));

    bench::Compare(
        bench::Figure{"TSPoll with nothing queued, " + std::to_string(kIdlePingers) + " idle pingers [no pinger]", "ns",
                      bench::Goal::None()},
        [] {
            std::vector<Object> idle;
            for (int k = 0; k < kIdlePingers; ++k) idle.push_back(SharedHost().New("ICMPPing"));
            return PollCost();
        },
        PollCost);

    // Running, between requests: each has sent its first and waits out a long Interval.
    bench::Compare(
        bench::Figure{"TSPoll with nothing queued, " + std::to_string(kIdlePingers) +
                          " running pingers between requests [no pinger]",
                      "ns", bench::Goal::None()},
        [] {
            std::vector<Object> running;
            for (int k = 0; k < kIdlePingers; ++k) {
                Object pinger = SharedHost().New("ICMPPing");
                SharedHost().Set(pinger, "Target", "127.0.0.1");
                SharedHost().Set(pinger, "Count", -1);
                SharedHost().Set(pinger, "Interval", 3600000);
                SharedHost().Set(pinger, "Timeout", 3600000);
                SharedHost().Call(pinger, "Start");
                running.push_back(pinger);
            }
            SharedHost().Poll();  // every first request goes out
            const double cost = PollCost();
            for (Object& pinger : running) SharedHost().Call(pinger, "Stop");
            return cost;
        },
        PollCost);
    return 0;
}
