// Ping: 1,000 echo requests to 127.0.0.1 at Interval 0 through an ICMPPing
// under a busy TSPoll loop, against a plain raw-socket loop that sends one
// request and waits for its reply, as `ping -c 1000 -i 0 127.0.0.1` does;
// run in interleaved pairs. Then the cost of one TSPoll with 100 idle
// pingers, against one with none. Needs the right to raw sockets (root), or
// echo sockets allowed by net.ipv4.ping_group_range for the plugin's side.
//   ping_bench [PAIRS]   (5 by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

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
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (pairs < 1) Die("usage: ping_bench [PAIRS]");
    std::vector<double> plugin, plain, ratio, reported;
    for (int i = 0; i < pairs; ++i) {
        PluginRun run = PluginPings();
        double base = PlainPings(static_cast<uint16_t>(0xB000 + i));
        plugin.push_back(run.microsPerPing);
        plain.push_back(base);
        reported.push_back(run.reportedMs);
        ratio.push_back(run.microsPerPing / base);
    }
    std::printf("ping 127.0.0.1, %d requests at Interval 0, %d pairs\n", kPings, pairs);
    std::printf("  plugin (busy TSPoll loop)   median %8.2f us per request (times reported: mean %.3f ms)\n",
                Median(plugin), Median(reported));
    std::printf("  plain raw-socket loop       median %8.2f us per request\n", Median(plain));
    std::printf("  ratio plugin/plain          min %.2f  median %.2f  max %.2f\n",
                *std::min_element(ratio.begin(), ratio.end()), Median(ratio),
                *std::max_element(ratio.begin(), ratio.end()));

    std::vector<double> without, with, idleRatio;
    std::vector<Object> idle;
    for (int i = 0; i < pairs; ++i) {
        idle.clear();
        without.push_back(PollCost());
        for (int k = 0; k < kIdlePingers; ++k) idle.push_back(SharedHost().New("ICMPPing"));
        with.push_back(PollCost());
        idleRatio.push_back(with.back() / without.back());
    }
    idle.clear();
    std::printf("TSPoll, nothing queued, %d pairs\n", pairs);
    std::printf("  with %d idle pingers        median %8.1f ns per call\n", kIdlePingers, Median(with));
    std::printf("  with no pinger              median %8.1f ns per call\n", Median(without));
    std::printf("  ratio                       min %.2f  median %.2f  max %.2f\n",
                *std::min_element(idleRatio.begin(), idleRatio.end()), Median(idleRatio),
                *std::max_element(idleRatio.begin(), idleRatio.end()));
    return 0;
}
