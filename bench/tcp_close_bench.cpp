// Close: the median time of Close on a connected TCPEndpoint against a plain
// close, and the CPU time per second that 1,000 idle connected endpoints
// cost against 1,000 plain threads waking every 10 ms in poll().
#include <atomic>
#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr int kCloses = 200;
constexpr int kIdle = 1000;
constexpr double kIdleSeconds = 3.0;

// Milliseconds.
double PluginCloseMedian() {
    Script s;
    int port = 0;
    int listening = PlainListen(&port);
    std::vector<double> times;
    Object endpoint = s.Endpoint();
    for (int i = 0; i < kCloses; ++i) {
        s.Connect(endpoint, port);
        int peer = ::accept(listening, nullptr, nullptr);
        if (!s.Spin([&] { return s.host.Get(endpoint, "Connected").AsBoolean(); })) Die("connected");
        auto start = Clock::now();
        s.host.Call(endpoint, "Close");
        times.push_back(Seconds(Clock::now() - start) * 1e3);
        ::close(peer);
    }
    ::close(listening);
    return Median(times);
}

double PlainCloseMedian() {
    int port = 0;
    int listening = PlainListen(&port);
    std::vector<double> times;
    for (int i = 0; i < kCloses; ++i) {
        int fd = PlainConnect(port);
        int peer = ::accept(listening, nullptr, nullptr);
        auto start = Clock::now();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        times.push_back(Seconds(Clock::now() - start) * 1e3);
        ::close(peer);
    }
    ::close(listening);
    return Median(times);
}

double CpuPerSecondWhile(double seconds) {
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (ProcessCpuSeconds() - cpu) / Seconds(Clock::now() - start);
}

double PluginIdleCpu() {
    Script s;
    int port = 0;
    int listening = PlainListen(&port, 1024);
    std::vector<Object> endpoints;
    std::vector<int> peers;
    for (int i = 0; i < kIdle; ++i) {
        endpoints.push_back(s.Connect(s.Endpoint(), port));
        peers.push_back(::accept(listening, nullptr, nullptr));
    }
    if (!s.Spin([&] {
            for (Object& e : endpoints)
                if (!s.host.Get(e, "Connected").AsBoolean()) return false;
            return true;
        }))
        Die("connected");
    double cpu = CpuPerSecondWhile(kIdleSeconds);
    endpoints.clear();
    for (int fd : peers) ::close(fd);
    ::close(listening);
    return cpu;
}

double PlainIdleCpu() {
    int port = 0;
    int listening = PlainListen(&port, 1024);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) {
        int fd = PlainConnect(port);
        fds.push_back(fd);
        fds.push_back(::accept(listening, nullptr, nullptr));
        threads.emplace_back([fd, &stop] {
            pollfd p{fd, POLLIN, 0};
            while (!stop.load()) ::poll(&p, 1, 10);
        });
    }
    double cpu = CpuPerSecondWhile(kIdleSeconds);
    stop = true;
    for (std::thread& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    ::close(listening);
    return cpu;
}

}  // namespace
}  // namespace tcp_bench

int main() {
    using namespace tcp_bench;
    RaiseDescriptorLimit();
    Report("Close of a connected endpoint, median", PluginCloseMedian(), PlainCloseMedian(), "ms");
    Report("CPU of 1000 idle connected endpoints", PluginIdleCpu(), PlainIdleCpu(), "cpu-s/s");
    return 0;
}
