// Idle connections: the CPU time per second and the resident memory per
// connection that 10, 100 and 1,000 idle connected TCPEndpoints cost, beside a
// plain program with one thread blocked in recv per connection and a plain
// program with one thread blocked in epoll_wait for all of them. The peers
// are plain sockets of the same process, with no thread of their own. Each
// run is a child process of its own, so that one run's memory or threads do
// not show in the next.
#include <sys/epoll.h>

#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr double kIdleSeconds = 1.0;

// {CPU-seconds per second while idle, KiB resident per connection}.
template <class Stop>
std::vector<double> IdleFigures(long residentBefore, int connections, Stop stop) {
    double perConnection = static_cast<double>(ResidentKiB() - residentBefore) / connections;
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    double cpuPerSecond = (ProcessCpuSeconds() - cpu) / Seconds(Clock::now() - start);
    stop();
    return {cpuPerSecond, perConnection};
}

std::vector<double> PluginIdle(int connections) {
    Script s;
    long before = ResidentKiB();
    std::vector<Object> endpoints;
    for (int i = 0; i < connections; ++i) endpoints.push_back(s.Endpoint());
    std::vector<int> peers = s.ConnectToPlainPeers(endpoints);
    return IdleFigures(before, connections, [&] {
        endpoints.clear();
        for (int fd : peers) ::close(fd);
    });
}

std::vector<double> ThreadedIdle(int connections) {
    long before = ResidentKiB();
    std::vector<PlainPair> pairs = PlainPairs(connections);
    std::vector<std::thread> threads;
    for (const PlainPair& p : pairs)
        threads.emplace_back([fd = p.client] {
            char byte;
            while (::recv(fd, &byte, 1, 0) > 0) {}
        });
    return IdleFigures(before, connections, [&] {
        for (const PlainPair& p : pairs) ::shutdown(p.client, SHUT_RDWR);
        for (std::thread& t : threads) t.join();
        ClosePairs(pairs);
    });
}

std::vector<double> EpollIdle(int connections) {
    long before = ResidentKiB();
    int poller = ::epoll_create1(0);
    // One more connection than is idle: shutting its server end ends the wait.
    std::vector<PlainPair> pairs = PlainPairs(connections + 1);
    const PlainPair stopper = pairs.back();
    for (const PlainPair& p : pairs) EpollWatch(poller, p.client);
    std::thread waiter([poller, stop = stopper.client] {
        std::vector<epoll_event> ready(64);
        for (;;) {
            int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
            for (int i = 0; i < n; ++i)
                if (ready[static_cast<size_t>(i)].data.fd == stop) return;
        }
    });
    return IdleFigures(before, connections, [&] {
        ::shutdown(stopper.server, SHUT_RDWR);
        waiter.join();
        ClosePairs(pairs);
        ::close(poller);
    });
}

bench::Measure InChild(std::vector<double> (*f)(int), int connections) {
    return [f, connections] { return bench::InChild([f, connections] { return f(connections); }); };
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    RaiseDescriptorLimit();
    for (int connections : {10, 100, 1000}) {
        std::string at = std::to_string(connections) + " idle endpoints";
        // The goal is the plugin's own: below 0.05 CPU-seconds per second at 1,000.
        bench::Goal cpuGoal = connections == 1000 ? bench::Goal::PluginAtMost(0.05) : bench::Goal::None();
        bench::Compare({{"CPU of " + at, "cpu-s/s", cpuGoal},
                        {"resident memory per endpoint, " + at, "KiB", bench::Goal::None()}},
                       {"plugin", InChild(PluginIdle, connections)},
                       {{"thread per connection", InChild(ThreadedIdle, connections)},
                        {"one epoll thread", InChild(EpollIdle, connections)}});
    }
    return 0;
}
