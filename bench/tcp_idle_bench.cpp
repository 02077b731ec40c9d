// Idle connections: the CPU time per second and the resident memory per
// connection that 10, 100 and 1,000 idle connected TCPEndpoints cost, beside a
// plain program with one thread blocked in recv per connection and a plain
// program with one thread blocked in epoll_wait for all of them. The peers
// are plain sockets of the same process, with no thread of their own. Each
// run is a child process of its own, so that one run's memory or threads do
// not show in the next. Then the resident memory of 1,000 connections idle
// after each carried 64 KiB both ways, which shows what the buffers keep of
// the traffic that went through them.
//
// Then the same while a script polls: idle UDPEndpoints, and idle connected
// TCPEndpoints, with TSPoll called as a script's poll_until calls it (paced:
// after a poll that raised nothing it sleeps, up to 1 ms, longer once it has
// been quiet for long). Beside them the
// same polling with no endpoint at all (what polling itself costs), and one
// epoll thread over as many plain sockets.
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

constexpr size_t kExchangeBytes = 64 * 1024;

// Each peer sends kExchangeBytes, the script reads them as they come and
// writes as many back, the peer reads them; then the connections idle.
std::vector<double> PluginIdleAfterExchange(int connections) {
    Script s;
    const std::string payload(kExchangeBytes, 'x');
    std::vector<char> sink(kExchangeBytes);
    std::vector<size_t> received(static_cast<size_t>(connections), 0);
    long before = ResidentKiB();
    std::vector<Object> endpoints;
    for (size_t i = 0; i < received.size(); ++i) {
        endpoints.push_back(s.Endpoint({{"DataAvailable", [&s, &count = received[i]](Object self, std::vector<Value>) {
                                             Value bytes = s.host.Call(self, "ReadAll");
                                             if (!bytes.IsNil()) count += bytes.AsString().size();
                                         }}}));
    }
    std::vector<int> peers = s.ConnectToPlainPeers(endpoints);
    for (int fd : peers) SendAll(fd, payload.data(), payload.size());
    if (!s.Spin([&] {
            return std::all_of(received.begin(), received.end(), [](size_t n) { return n == kExchangeBytes; });
        }))
        Die("exchange received");
    for (const Object& endpoint : endpoints) s.host.Call(endpoint, "Write", {payload});
    for (int fd : peers) RecvAll(fd, sink.data(), sink.size());
    if (!s.Spin([&] {
            for (const Object& e : endpoints)
                if (s.host.Get(e, "OutputBufferSize").AsInteger() != 0) return false;
            return true;
        }))
        Die("exchange sent");
    return {IdleFigures(before, connections, [&] {
                endpoints.clear();
                for (int fd : peers) ::close(fd);
            }).back()};
}

// The same traffic between plain sockets, all of it through one buffer.
std::vector<double> PlainIdleAfterExchange(int connections) {
    long before = ResidentKiB();
    std::vector<PlainPair> pairs = PlainPairs(connections);
    const std::string payload(kExchangeBytes, 'x');
    std::vector<char> buffer(kExchangeBytes);
    for (const PlainPair& p : pairs) {
        SendAll(p.client, payload.data(), payload.size());
        RecvAll(p.server, buffer.data(), buffer.size());
        SendAll(p.server, buffer.data(), buffer.size());
        RecvAll(p.client, buffer.data(), buffer.size());
    }
    return {IdleFigures(before, connections, [&] { ClosePairs(pairs); }).back()};
}

// Polls as a script does, for kIdleSeconds, with nothing to raise.
// Endpoints just opened or connected are not idle yet: their I/O threads are
// still starting and taking their sockets on. A first spell of polling lets
// that pass, so that what is measured is what idling costs.
constexpr double kSettleSeconds = 0.5;

double PolledCpuPerSecond(Script& s) {
    s.host.PollUntil([] { return false; }, static_cast<int>(kSettleSeconds * 1000));
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    s.host.PollUntil([] { return false; }, static_cast<int>(kIdleSeconds * 1000));
    return (ProcessCpuSeconds() - cpu) / Seconds(Clock::now() - start);
}

std::vector<double> PluginPolledUDP(int count) {
    Script s;
    std::vector<Object> endpoints;
    for (int i = 0; i < count; ++i) {
        endpoints.push_back(s.host.New("UDPEndpoint"));
        s.host.Set(endpoints.back(), "UseLocalAddress", true);
        s.host.Set(endpoints.back(), "LocalAddress", "127.0.0.1");
        if (!s.host.Call(endpoints.back(), "Open", {0}).AsBoolean()) Die("UDPEndpoint.Open");
    }
    std::vector<double> figures = {PolledCpuPerSecond(s)};
    endpoints.clear();
    return figures;
}

std::vector<double> PluginPolledTCP(int connections) {
    Script s;
    std::vector<Object> endpoints;
    for (int i = 0; i < connections; ++i) endpoints.push_back(s.Endpoint());
    std::vector<int> peers = s.ConnectToPlainPeers(endpoints);
    std::vector<double> figures = {PolledCpuPerSecond(s)};
    endpoints.clear();
    for (int fd : peers) ::close(fd);
    return figures;
}

// Polling alone: no endpoint.
std::vector<double> PolledNothing(int /*count*/) {
    Script s;
    return {PolledCpuPerSecond(s)};
}

// The epoll baselines' CPU figure alone.
template <std::vector<double> (*F)(int)>
std::vector<double> CpuOf(int count) {
    return {F(count).front()};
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

// One epoll thread over idle plain UDP sockets on loopback.
std::vector<double> EpollIdleUDP(int count) {
    long before = ResidentKiB();
    int poller = ::epoll_create1(0);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("udp bind");
        EpollWatch(poller, fd);
        sockets.push_back(fd);
    }
    int stopper[2];
    if (::pipe(stopper) != 0) Die("pipe");
    EpollWatch(poller, stopper[0]);
    std::thread waiter([poller, stop = stopper[0]] {
        std::vector<epoll_event> ready(64);
        for (;;) {
            int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
            for (int i = 0; i < n; ++i)
                if (ready[static_cast<size_t>(i)].data.fd == stop) return;
        }
    });
    return IdleFigures(before, count, [&] {
        if (::write(stopper[1], "x", 1) != 1) Die("write");
        waiter.join();
        for (int fd : sockets) ::close(fd);
        ::close(stopper[0]);
        ::close(stopper[1]);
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
    bench::Compare({{"resident memory per endpoint, 1000 endpoints idle after 64 KiB each way", "KiB",
                     bench::Goal::None()}},
                   {"plugin", InChild(PluginIdleAfterExchange, 1000)},
                   {{"plain sockets", InChild(PlainIdleAfterExchange, 1000)}});
    // Under polling: what polling costs as the endpoints grow. Long idle, the
    // pacer's sleeps are at their longest, so the floor is what waking a
    // sleeping thread costs; the UDP endpoints must add next to nothing to it.
    for (int count : {10, 100, 1000}) {
        const std::string n = std::to_string(count);
        bench::Goal udpGoal = count == 1000 ? bench::Goal::PluginAtMost(0.005) : bench::Goal::None();
        bench::Compare({{"CPU of " + n + " idle UDP endpoints, polled", "cpu-s/s", udpGoal}},
                       {"plugin", InChild(PluginPolledUDP, count)},
                       {{"polling, no endpoint", InChild(PolledNothing, count)},
                        {"one epoll thread", InChild(CpuOf<EpollIdleUDP>, count)}});
        bench::Compare({{"CPU of " + n + " idle connections, polled", "cpu-s/s", bench::Goal::None()}},
                       {"plugin", InChild(PluginPolledTCP, count)},
                       {{"polling, no endpoint", InChild(PolledNothing, count)},
                        {"one epoll thread", InChild(CpuOf<EpollIdle>, count)}});
    }
    return 0;
}
